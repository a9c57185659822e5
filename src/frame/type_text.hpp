// Python type texts of parameter kinds and native results, as the type stubs show them. They are
// derived from the same types that bind and convert, so the stubs cannot drift from the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/common/native_array.hpp"
#include "kernels/common/views.hpp"

namespace lumora::frame {

// A kind states its type with `static std::string py_type()`; a kind without one shows as Any.
template <class Kind>
std::string kind_type_text() {
  if constexpr (requires { Kind::py_type(); })
    return Kind::py_type();
  else
    return "Any";
}

// A sequence argument of `Item`s: "Sequence[item]", and also the NumPy arrays whose elements
// convert as the items do, for a kind that states them with `static std::string
// py_items_array_type()` (a sequence argument reads a one-dimensional array item by item).
template <class Item>
std::string sequence_type_text() {
  std::string text = "Sequence[" + kind_type_text<Item>() + "]";
  if constexpr (requires { Item::py_items_array_type(); })
    text += " | " + Item::py_items_array_type();
  return text;
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct ResultText {
  static std::string get() {
    if constexpr (requires { T::py_type(); }) {
      return T::py_type();
    } else {
      static_assert(kAlwaysFalse<T>,
                    "no Python type text for this result: give it a static py_type(), or use "
                    "define(name, doc, returns(\"...\"), ...)");
      return "";
    }
  }
};

template <class T>
std::string result_type_text() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, double> || std::is_same_v<U, float>)
    return "float";
  else if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<U>)
    return "int";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*>)
    return "str";
  else if constexpr (std::is_same_v<U, std::nullopt_t>)
    return "None";
  else if constexpr (std::is_same_v<U, std::vector<double>> || std::is_same_v<U, OwnedMatrix> ||
                     std::is_same_v<U, NativeArray<double>>)
    return "NDArray[np.float64]";
  else if constexpr (std::is_same_v<U, std::vector<std::int64_t>> ||
                     std::is_same_v<U, NativeArray<std::int64_t>>)
    return "NDArray[np.int64]";
  else if constexpr (std::is_same_v<U, std::vector<std::int32_t>>)
    return "NDArray[np.int32]";
  else
    return ResultText<U>::get();
}

template <class T>
struct ResultText<std::optional<T>> {
  static std::string get() { return result_type_text<T>() + " | None"; }
};
template <class... T>
struct ResultText<std::tuple<T...>> {
  static std::string get() {
    std::string out = "tuple[";
    bool first = true;
    ((out += (first ? "" : ", ") + result_type_text<T>(), first = false), ...);
    return out + "]";
  }
};
template <class A, class B>
struct ResultText<std::pair<A, B>> {
  static std::string get() {
    return "tuple[" + result_type_text<A>() + ", " + result_type_text<B>() + "]";
  }
};

}  // namespace lumora::frame
