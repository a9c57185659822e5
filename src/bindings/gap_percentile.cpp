// Bindings of the time-gap and price-percentile features of trades and orders.
#include "frame/registry.hpp"
#include "kernels/tradeflow/gap_percentile.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

using F64View = VectorView<const double>;
using I64View = VectorView<const std::int64_t>;
using I32View = VectorView<const std::int32_t>;

Ref labelled(tradeflow::LabelledMatrix&& r) {
  return as_tuple(std::move(r.values), as_list(std::move(r.names)));
}

// The two order functions share their parameters and result form.
template <auto Kernel>
Function define_order_gaps(const char* name) {
  return define(
      name, "",
      [](F64View volume, F64View exchtime, F64View price, I32View flag, I64View ask_order,
         I64View bid_order, std::uint32_t min_count, std::string use_flag) {
        return labelled(Kernel(volume, exchtime, price, flag, ask_order, bid_order, min_count,
                               std::move(use_flag)));
      },
      required<F64Vec>("volume"), required<F64Vec>("exchtime"), required<F64Vec>("price"),
      required<I32Vec>("flag"), required<I64Vec>("ask_order"), required<I64Vec>("bid_order"),
      optional<Count>("min_count", 100), optional<Str>("use_flag", "ignore"));
}

}  // namespace

const Function calculate_trade_time_gap_and_price_percentile_ultra_sorted = define(
    "calculate_trade_time_gap_and_price_percentile_ultra_sorted", "",
    [](F64View volume, F64View exchtime, F64View price, I32View flag, std::uint32_t min_count,
       std::string use_flag) {
      return labelled(tradeflow::trade_time_gap_and_price_percentile(
          volume, exchtime, price, flag, min_count, std::move(use_flag)));
    },
    required<F64Vec>("volume"), required<F64Vec>("exchtime"), required<F64Vec>("price"),
    required<I32Vec>("flag"), optional<Count>("min_count", 100),
    optional<Str>("use_flag", "ignore"));

const Function calculate_order_time_gap_and_price_percentile_ultra_sorted =
    define_order_gaps<&tradeflow::order_time_gap_and_price_percentile>(
        "calculate_order_time_gap_and_price_percentile_ultra_sorted");
const Function calculate_order_time_gap_and_price_percentile_ultra_sorted_v2 =
    define_order_gaps<&tradeflow::order_time_gap_and_price_percentile_v2>(
        "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2");

}  // namespace lumora::bindings
