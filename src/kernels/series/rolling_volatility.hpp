// Rolling dispersion of log returns on a sub-sampled backward window, and the range loops (how far
// back each position stays the maximum or minimum of the run ending at it).
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::series {

// Each result has the length of the series; positions without a computed value are NaN.
// `interval` must be at least 1 (ValueError otherwise). `min_periods` 0 counts as 1.
std::vector<double> rolling_volatility(VectorView<const double> prices, std::uint32_t lookback,
                                       std::uint32_t interval, std::uint32_t min_periods);
std::vector<double> rolling_cv(VectorView<const double> values, std::uint32_t lookback,
                               std::uint32_t interval, std::uint32_t min_periods);
std::vector<double> rolling_qcv(VectorView<const double> values, std::uint32_t lookback,
                                std::uint32_t interval, std::uint32_t min_periods);

// Length of the run ending at each position over which it is the maximum (minimum); with
// `allow_equal` earlier equal values stay in the run.
std::vector<std::int64_t> max_range_loop(const std::vector<double>& s, bool allow_equal);
std::vector<std::int64_t> min_range_loop(const std::vector<double>& s, bool allow_equal);

}  // namespace lumora::series
