// Forward time-window statistics: for every row, a statistic over the rows that follow it within
// a time window, and the rows whose price no later price inside the window exceeds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::series {

enum class WindowStat {
  kMean,
  kSum,
  kMax,
  kMin,
  kLast,
  kStd,
  kMedian,
  kCount,
  kRank,
  kSkew,
  kTrendTime,
  kTrendOneton,
};

// Maps a statistic name (exact, case-sensitive) to its enum; throws InternalFault for others.
WindowStat parse_window_stat(std::string_view name);

// One value per row (NaN where the statistic has no value). `values` must be as long as `times`
// (ValueError otherwise); `times` is expected in ascending order.
std::vector<double> rolling_window_stat(VectorView<const double> times,
                                        VectorView<const double> values, double window,
                                        WindowStat stat, bool include_current);

// 1 for a peak, 0 otherwise. `times` in nanoseconds, `window` in seconds; `prices` must be as
// long as `times` (ValueError otherwise).
std::vector<std::uint8_t> find_local_peaks_within_window(VectorView<const double> times,
                                                         VectorView<const double> prices,
                                                         double window);

}  // namespace lumora::series
