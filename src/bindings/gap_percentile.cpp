// Bindings of the time-gap and price-percentile features of trades and orders.
#include "kernels/tradeflow/gap_percentile.hpp"

#include "bindings/labelled.hpp"
#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

// The kernel's named-column table goes through as_labelled, so Python gets a tuple of a 2-D
// float64 array and the list of column names. The docstring is empty; min_count defaults to 100
// and use_flag to "ignore".
const Function calculate_trade_time_gap_and_price_percentile_ultra_sorted =
    bind<&tradeflow::trade_time_gap_and_price_percentile, as_labelled>(
        "calculate_trade_time_gap_and_price_percentile_ultra_sorted", "",
        required<F64Vec>("volume"), required<F64Vec>("exchtime"), required<F64Vec>("price"),
        required<I32Vec>("flag"), optional<Count>("min_count", 100),
        optional<Str>("use_flag", "ignore"));

// Takes the trade variant's four arrays plus ask_order and bid_order as int64 arrays, placed
// before the same two optional arguments with the same defaults.
const Function calculate_order_time_gap_and_price_percentile_ultra_sorted =
    bind<&tradeflow::order_time_gap_and_price_percentile, as_labelled>(
        "calculate_order_time_gap_and_price_percentile_ultra_sorted", "",
        required<F64Vec>("volume"), required<F64Vec>("exchtime"), required<F64Vec>("price"),
        required<I32Vec>("flag"), required<I64Vec>("ask_order"), required<I64Vec>("bid_order"),
        optional<Count>("min_count", 100), optional<Str>("use_flag", "ignore"));

// Same signature, defaults and result shape as the function above; only the bound kernel differs.
const Function calculate_order_time_gap_and_price_percentile_ultra_sorted_v2 =
    bind<&tradeflow::order_time_gap_and_price_percentile_v2, as_labelled>(
        "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2", "",
        required<F64Vec>("volume"), required<F64Vec>("exchtime"), required<F64Vec>("price"),
        required<I32Vec>("flag"), required<I64Vec>("ask_order"), required<I64Vec>("bid_order"),
        optional<Count>("min_count", 100), optional<Str>("use_flag", "ignore"));

}  // namespace lumora::bindings
