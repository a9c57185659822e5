// Large-order time gap: for every large trade, the mean of the smallest time gaps to the nearest
// trades of a chosen kind before and after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// One float per row: NaN for rows that are not large (and for large rows without a counted
// neighbour), else the mean of the smallest min(collected, near_number) gaps in seconds.
//
// NaN volumes are missing values: the quantiles rank the numbers only (the fractions apply to
// their count), and a NaN row is neither large nor a target. A
// large row scans backwards (unless only_after) and forwards for target rows that pass the flag
// filter, keeping up to max(near_number, 1) gaps per side. Gaps sort ascending with NaN last.
//
// Throws ValueError when the lengths differ, or when near_number is negative.
std::vector<double> large_order_nearby_small_order_time_gap(
    VectorView<const double> volumes, VectorView<const double> exchtimes, double large_quantile,
    double small_quantile, std::int64_t near_number, bool exclude_same_time,
    const std::string& order_type, std::optional<VectorView<const std::int64_t>> flags,
    const std::string& flag_filter, bool only_after, bool large_to_large);

}  // namespace lumora::tradeflow
