// Trend measures: the Pearson correlation of a series with its 1-based positions.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::series {

// Correlation of the finite values with their positions (non-finite values are skipped but
// keep their position); 0.0 for fewer than two finite values or zero spread.
double trend(VectorView<const double> values);

// One pass over raw sums without filtering (NaN/inf propagate).
double trend_fast(VectorView<const double> values);

// `trend` of every column (axis 0) or every row (axis 1). Throws ValueError for other axes.
std::vector<double> trend_2d(MatrixView<const double> matrix, std::int32_t axis);

}  // namespace lumora::series
