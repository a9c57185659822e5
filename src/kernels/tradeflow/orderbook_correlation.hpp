// Price-volume-orderbook correlation: inside time windows cut from the trade series, relates the
// traded volume at each price level to the mean ask and bid volume resting at that level.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// How the trading day is cut into windows.
enum class CorrelationWindows {
  kFullDay,
  kPerMinute,
  kHighLowRange,
  kLocalHighs,
  kLocalLows,
  kHighToLow,
  kLowToHigh,
  kNewHighs,
  kNewLows,
  kVolumePercentile,
};

// Matches a mode name exactly (case-sensitive). Throws ValueError "Invalid mode" otherwise.
CorrelationWindows parse_correlation_windows(std::string_view mode);

// Column names of a result row, in column order.
inline constexpr std::array<const char*, 4> kCorrelationLabels = {
    "成交量与卖出挂单量相关性",
    "成交量与买入挂单量相关性",
    "成交量与买卖挂单量差相关性",
    "成交量与买卖挂单量差绝对值相关性",
};

// One row per window: r(traded, ask mean), r(traded, bid mean), r(traded, ask - bid),
// r(traded, |ask - bid|) over the price levels present in all three series inside the window.
using CorrelationRow = std::array<double, 4>;

// Times are in nanoseconds. Within each series the three sequences must have equal lengths
// (ValueError otherwise). Windows are built from the trade series on the calling thread, then
// evaluated on the shared pool, one unit per window; rows come back in window order whatever the
// thread count. Records of any series may come in any time order: a record belongs to every
// window whose closed interval holds its time, and a NaN time belongs to none.
using SeriesView = VectorView<const double>;
std::vector<CorrelationRow> price_volume_orderbook_correlation(
    SeriesView exchtime_trade, SeriesView price_trade, SeriesView volume_trade,
    SeriesView exchtime_ask, SeriesView price_ask, SeriesView volume_ask, SeriesView exchtime_bid,
    SeriesView price_bid, SeriesView volume_bid, std::string_view mode,
    std::uint32_t percentile_count);

}  // namespace lumora::tradeflow
