// A float64 table together with the names of its columns, in column order.
#pragma once

#include <string>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

struct LabelledMatrix {
  OwnedMatrix values;
  std::vector<std::string> names;
};

}  // namespace lumora::tradeflow
