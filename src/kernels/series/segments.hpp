// Segment and extremum utilities: run labels, the widest min-height pair, order-flip segments
// with their correlations, and the dominant eigenpair by power iteration.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::series {

// Label of each element's run of equal values, starting at 1 (NaN never equals anything).
std::vector<std::int32_t> identify_segments(VectorView<const double> values);

struct RangeProduct {
  std::int64_t x = 0;
  std::int64_t y = 0;
  double product = 0.0;
};

// The pair x < y maximising (y - x) * min(values[x], values[y]), found with two pointers plus a
// pass over adjacent pairs; (0, 0, 0.0) for fewer than two values.
RangeProduct find_max_range_product(const std::vector<double>& values);

struct SegmentCorrelations {
  std::vector<double> a_greater;
  std::vector<double> b_greater;
};

// Splits the aligned series where the sign of (a > b) flips, keeps pieces of at least
// `min_length` elements and returns the Pearson correlation of each kept piece, sorted by which
// series was greater. Throws ValueError for unequal lengths.
SegmentCorrelations segment_and_correlate(VectorView<const double> a, VectorView<const double> b,
                                          std::uint32_t min_length);

struct Eigenpair {
  double value = 0.0;
  std::vector<double> vector;
};

// Dominant eigenpair by at most 30 power-iteration steps. Throws ValueError for a non-square
// matrix.
Eigenpair compute_max_eigenvalue(MatrixView<const double> matrix);

}  // namespace lumora::series
