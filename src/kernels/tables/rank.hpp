// Row ranking: ranks the values of every row of a matrix independently, with DataFrame-style tie
// methods and placements of missing values.
#pragma once

#include <string>

#include "kernels/common/views.hpp"

namespace lumora::tables {

// Ranks each row of `data` (1-based, as doubles). `method` is "average", "min", "max", "first"
// or "dense"; `na_option` is "keep", "top" or "bottom". Present values whose difference is below
// 1e-15 are ties. An unsupported option raises InternalFault when the first row that needs it
// is ranked. Rows are ranked in parallel on the shared pool.
OwnedMatrix rank_axis1(MatrixView<const double> data, const std::string& method, bool ascending,
                       const std::string& na_option);

}  // namespace lumora::tables
