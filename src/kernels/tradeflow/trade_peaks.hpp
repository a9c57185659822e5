// Trade peak analysis: volume peaks of the top tier that no heavier trade within their time
// window outweighs, described by 16 statistics of the heavy trades around each of them.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// Column names of the feature matrix, in column order.
inline constexpr std::array<const char*, 16> kPeakFeatureNames = {
    "小峰成交量总和比值", "小峰平均成交量比值", "小峰个数",
    "时间间隔均值秒",     "成交量时间相关系数", "DTW距离",
    "成交量变异系数",     "成交量偏度",         "成交量峰度",
    "成交量趋势",         "成交量自相关",       "时间变异系数",
    "时间偏度",           "时间峰度",           "时间趋势",
    "时间自相关",
};

// One row of 16 features per peak, peaks in ascending row order; a (0, 16) matrix when
// `exchtime` is empty or nothing qualifies. Times are int64 nanoseconds; distances are exact
// (no overflow) and reported in seconds.
//
// Neighbours within the window are found through the time order when `exchtime` ascends, in
// time proportional to the rows inside the windows; otherwise every candidate is compared with
// every row. Both give the same result. Per-peak statistics run on the shared pool and are
// written by peak index.
//
// NaN volumes are missing values: the tier thresholds rank the numbers only (the fractions apply
// to their count), and a NaN row is never a candidate or a small peak and never outweighs one.
// Throws ValueError "输入数组长度不一致" when `volume` or `flag` differs in length from a non-empty
// `exchtime`.
OwnedMatrix trade_peak_analysis(VectorView<const std::int64_t> exchtime,
                                VectorView<const double> volume,
                                VectorView<const std::int32_t> flag, double top_tier1,
                                double top_tier2, double time_window, bool flag_different,
                                bool with_forth);

}  // namespace lumora::tradeflow
