// Pearson correlation in bulk: column-by-column correlation matrices with pairwise handling of
// missing values, and the correlation of same-numbered columns of two matrices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/common/views.hpp"
#include "kernels/matrix/lapack_routines.hpp"

namespace lumora::matrix {

// P x P correlation matrix of the columns of `data` (rows are observations, NaN is missing). Pairs
// use the rows where both columns have values; a pair with fewer than `min_periods` such rows, or
// a column with fewer values, is NaN. The diagonal is 1.0. Parallel on the shared pool, or on a
// dedicated pool of `max_workers` threads when that is non-zero and smaller than the shared pool.
// Defaults: method "pearson" (the only one), min_periods 1, max_workers 10.
// With `dsyrk` (may be nullptr), the cross products of the columns without NaN come from one
// symmetric rank-k update; their correlations then differ from the pairwise sums only by the
// order of summation of the crossed deviations (means, variance sums and the epsilon test are the
// pairwise ones, bit for bit).
OwnedMatrix fast_correlation_matrix(MatrixView<const double> data,
                                    const std::optional<std::string>& method,
                                    std::optional<std::uint32_t> min_periods,
                                    std::optional<std::uint32_t> max_workers,
                                    DsyrkFn* dsyrk = nullptr);

// The same matrix with compensated means; complete column pairs are summed in one pass and long
// incomplete pairs in blocks of 1024 rows. `dsyrk` as above.
OwnedMatrix fast_correlation_matrix_v2(MatrixView<const double> data,
                                       const std::optional<std::string>& method,
                                       std::optional<std::uint32_t> min_periods,
                                       std::optional<std::uint32_t> max_workers,
                                       DsyrkFn* dsyrk = nullptr);

// Correlation of column k of df1 with column k of df2 for k < min(columns), over the rows where
// both are present (with drop_na false, a column pair that misses any row is NaN). Only axis 0.
std::vector<double> dataframe_corrwith(MatrixView<const double> df1, MatrixView<const double> df2,
                                       std::optional<std::int64_t> axis,
                                       std::optional<bool> drop_na);

}  // namespace lumora::matrix
