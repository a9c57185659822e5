// Follow-trade grouping: for each trade, the trades that repeat it (same price and volume, and
// optionally the same flag) within a short forward time window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// Per row: its own volume plus the volume of every repeat in its follow window, or NaN when it
// has no repeat (the last row always). With filter_ratio > 0 the rows carrying the most frequent
// summed volumes are blanked to NaN. An expired time budget yields n NaN.
std::vector<double> follow_volume_sum_same_price(VectorView<const double> times,
                                                 VectorView<const double> prices,
                                                 VectorView<const double> volumes,
                                                 double time_window, bool check_price,
                                                 double filter_ratio,
                                                 std::optional<double> timeout_seconds);

// Per row: its own volume plus the volume of every follower with the same price, volume and
// flag. Rows without repeats keep their own volume.
std::vector<double> follow_volume_sum_same_price_and_flag(VectorView<const double> times,
                                                          VectorView<const double> prices,
                                                          VectorView<const double> volumes,
                                                          VectorView<const std::int64_t> flags,
                                                          double time_window);

// Group numbers 1, 2, ... shared by a trade and its repeats; 0 for rows whose price or volume
// is not finite. The _with_flag form also requires equal flags.
std::vector<std::int32_t> mark_follow_groups(VectorView<const double> times,
                                             VectorView<const double> prices,
                                             VectorView<const double> volumes, double time_window);
std::vector<std::int32_t> mark_follow_groups_with_flag(VectorView<const double> times,
                                                       VectorView<const double> prices,
                                                       VectorView<const double> volumes,
                                                       VectorView<const std::int64_t> flags,
                                                       double time_window);

}  // namespace lumora::tradeflow
