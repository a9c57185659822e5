// Result conversion: native values to new Python objects. `to_python` is overloaded per native
// type; bindings that want a list, tuple or dict say so with as_list / as_tuple / DictBuilder.
#pragma once

#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/common/native_array.hpp"
#include "kernels/common/views.hpp"
#include "python.hpp"
#include "type_text.hpp"

namespace lumora::frame {

inline Ref to_python(Ref r) { return r; }
inline Ref to_python(double v) { return checked(PyFloat_FromDouble(v)); }
inline Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Ref to_python(T v) {
  if constexpr (std::is_signed_v<T>)
    return checked(PyLong_FromLongLong(static_cast<long long>(v)));
  else
    return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}
inline Ref to_python(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref to_python(const std::string& s) { return to_python(std::string_view(s)); }
inline Ref to_python(const char* s) { return to_python(std::string_view(s)); }
inline Ref to_python(std::nullopt_t) { return Ref::borrow(Py_None); }

// float64 vector result: a 1-D array that takes over the vector's buffer without copying.
Ref to_python(std::vector<double>&& v);
// int64 / int32 vector results: new 1-D arrays that own their data.
Ref to_python(std::vector<std::int64_t>&& v);
Ref to_python(std::vector<std::int32_t>&& v);
// float64 matrix result: a new 2-D row-major array that owns its data.
Ref to_python(OwnedMatrix&& m);
// Arrays whose buffer was filled by a kernel: handed over without a copy, one or two dimensions.
Ref to_python(NativeArray<double>&& a);
Ref to_python(NativeArray<std::int64_t>&& a);
// A fixed-width Unicode array ('<U{width}') over rows x width UCS-4 cells, without a copy.
Ref unicode_array(NativeArray<char32_t>&& cells, std::size_t width);

template <class T>
Ref to_python(std::optional<T>&& v) {
  if (!v) return Ref::borrow(Py_None);
  return to_python(std::move(*v));
}

// A Python tuple of the converted values, in argument order.
template <class... T>
Ref as_tuple(T&&... values) {
  Ref tuple = checked(PyTuple_New(sizeof...(T)));
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(tuple.get(), i++, to_python(std::forward<T>(values)).release())), ...);
  return tuple;
}

// Converts a tuple-like native result element-wise.
template <class... T>
Ref to_python(std::tuple<T...>&& t) {
  return std::apply([](auto&&... v) { return as_tuple(std::move(v)...); }, std::move(t));
}
template <class A, class B>
Ref to_python(std::pair<A, B>&& p) {
  return as_tuple(std::move(p.first), std::move(p.second));
}

// A Python list built from any range, converting items one by one in order. Usable as a call
// (as_list(values)) and as the result adaptor of a bound kernel (bind<&kernel, as_list>).
struct AsList {
  template <class Range>
  Ref operator()(Range&& items) const {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    for (auto&& item : items) {
      PyList_SET_ITEM(list.get(), i++, to_python(std::move(item)).release());
    }
    return list;
  }
  template <class Range>
  static std::string type_text() {
    return "list[" + result_type_text<std::ranges::range_value_t<Range>>() + "]";
  }
};
inline constexpr AsList as_list{};

// A tuple of a struct's fields, in the order named: the result adaptor for kernels that return a
// small struct (bind<&kernel, fields<&Result::a, &Result::b>>).
template <auto... Members>
struct Fields {
  template <class S>
  Ref operator()(S&& s) const {
    return as_tuple(std::move(s.*Members)...);
  }
  template <class S>
  static std::string type_text() {
    return result_type_text<std::tuple<std::remove_cvref_t<decltype(std::declval<S&>().*Members)>...>>();
  }
};
template <auto... Members>
inline constexpr Fields<Members...> fields{};

// Builds a dict with str keys in insertion order.
class DictBuilder {
 public:
  DictBuilder() : dict_(checked(PyDict_New())) {}
  template <class T>
  DictBuilder& set(const char* key, T&& value) {
    Ref v = to_python(std::forward<T>(value));
    checked_status(PyDict_SetItemString(dict_.get(), key, v.get()));
    return *this;
  }
  Ref finish() { return std::move(dict_); }

 private:
  Ref dict_;
};

}  // namespace lumora::frame
