// Cross-sectional factor research on long-format data (one row per observation): quantile-style
// groups of factor values within each date, and per-date rank correlations of return and factor.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tables {

// The group number (1 … groups_num, or 0) of every observation within its date. Observations
// with a NaN factor get 0. Dates are grouped in parallel on the shared pool.
std::vector<std::int32_t> factor_grouping(VectorView<const std::int64_t> dates,
                                          VectorView<const double> factors,
                                          std::uint32_t groups_num);

// Per date (ascending): the Spearman correlation of ret and fac over all pairs without NaN, and
// over the pairs whose fac is below / above the date's fac median.
std::tuple<std::vector<std::int64_t>, std::vector<double>, std::vector<double>, std::vector<double>>
factor_correlation_by_date(VectorView<const std::int64_t> dates, VectorView<const double> ret,
                           VectorView<const double> fac);

}  // namespace lumora::tables
