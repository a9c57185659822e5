// Retreat-advance analysis: local price highs (or lows) that coincide with an unusually large
// resting order in the order book and are later broken through. Each such episode is a process,
// reported with its volume, order-book and price statistics.
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// First version: local highs, a relative price tolerance and the fixed spans 1/60 (order-book
// time match and time-window volume) and 1/15 (breakthrough search) on the raw time values.
// `time_window_minutes` is accepted but does not drive those spans. Returns, per process in
// ascending order of the high's row: process volume, large order volume, time-window volume, buy
// ratio, number of distinct prices, largest retreat.
// Throws ValueError for series of unequal length, an empty order book, NaN order-book volumes
// and a NaN volume_percentile.
using RetreatAdvanceColumns =
    std::tuple<std::vector<double>, std::vector<double>, std::vector<double>, std::vector<double>,
               std::vector<double>, std::vector<double>>;
RetreatAdvanceColumns analyze_retreat_advance(
    VectorView<const double> trade_times, VectorView<const double> trade_prices,
    VectorView<const double> trade_volumes, VectorView<const double> trade_flags,
    VectorView<const double> orderbook_times, VectorView<const double> orderbook_prices,
    VectorView<const double> orderbook_volumes, std::optional<double> volume_percentile,
    std::optional<double> time_window_minutes);

// Second version: times in nanoseconds, repeated highs of one price within the de-duplication
// window counted once, a configurable breakthrough threshold and optionally local lows. Returns
// nine columns per process: process volume, nearest order volume, time-window volume, buy ratio,
// number of distinct prices, largest counter-move, duration (s), start time (ns), extreme price.
// Throws ValueError as the first version does, and for NaN parameters or a local extreme whose
// trade time is NaN.
using RetreatAdvanceV2Columns = std::array<std::vector<double>, 9>;
RetreatAdvanceV2Columns analyze_retreat_advance_v2(
    const std::vector<double>& trade_times, const std::vector<double>& trade_prices,
    const std::vector<double>& trade_volumes, const std::vector<double>& trade_flags,
    const std::vector<double>& orderbook_times, const std::vector<double>& orderbook_prices,
    const std::vector<double>& orderbook_volumes, std::optional<double> volume_percentile,
    std::optional<double> time_window_minutes, std::optional<double> breakthrough_threshold,
    std::optional<double> dedup_time_seconds, std::optional<bool> find_local_lows);

}  // namespace lumora::tradeflow
