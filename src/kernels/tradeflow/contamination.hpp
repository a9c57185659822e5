// Order contamination: small trades take the order number of the nearest large-order trade
// within a time window.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// A copy of `order` in which every trade outside the large orders (the top `top_percentile` %
// of orders by total volume, ties at the threshold included) carries the order number of the
// closest large-order trade within ±time_window_seconds. Throws ValueError for unequal lengths.
std::vector<std::int64_t> order_contamination(VectorView<const std::int64_t> exchtime,
                                              VectorView<const std::int64_t> order,
                                              VectorView<const std::int64_t> volume,
                                              double top_percentile, double time_window_seconds);

// The same on a dedicated pool of 5 threads. Among several large trades exactly one window
// before a trade and closest to it, this takes the first of them where the sequential form
// takes the last. Throws RuntimeError when the pool cannot be built.
std::vector<std::int64_t> order_contamination_parallel(VectorView<const std::int64_t> exchtime,
                                                       VectorView<const std::int64_t> order,
                                                       VectorView<const std::int64_t> volume,
                                                       double top_percentile,
                                                       double time_window_seconds);

}  // namespace lumora::tradeflow
