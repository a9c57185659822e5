// A float64 table together with the names of its columns, in column order.
#pragma once

#include <string>
#include <vector>

#include "kernels/common/native_array.hpp"
#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

struct LabelledMatrix {
  OwnedMatrix values;
  std::vector<std::string> names;
};

// The same for a table filled in place in storage that the result array takes over: a table of
// a row per record is large, and a copy of it into fresh memory costs as much as computing it.
struct LabelledArray {
  NativeArray<double> values;  // two dimensions
  std::vector<std::string> names;
};

}  // namespace lumora::tradeflow
