// Result adaptor of the kernels that return a table with named columns: the caller receives a
// tuple (2-D float64 array, list of the column names).
#pragma once

#include <string>
#include <utility>

#include "frame/results.hpp"
#include "kernels/tradeflow/labelled.hpp"

namespace lumora::bindings {

struct AsLabelled {
  frame::Ref operator()(tradeflow::LabelledMatrix&& table) const {
    return frame::as_tuple(std::move(table.values), frame::as_list(std::move(table.names)));
  }
  frame::Ref operator()(tradeflow::LabelledArray&& table) const {
    return frame::as_tuple(std::move(table.values), frame::as_list(std::move(table.names)));
  }
  template <class T>
  static std::string type_text() {
    return "tuple[NDArray[np.float64], list[str]]";
  }
};
inline constexpr AsLabelled as_labelled{};

}  // namespace lumora::bindings
