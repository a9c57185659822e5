// Rolling dispersion of log returns on a sub-sampled backward window.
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

}  // namespace lumora::series
