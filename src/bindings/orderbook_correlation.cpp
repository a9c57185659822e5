// Binding of the price-volume-orderbook correlation.
#include "kernels/tradeflow/orderbook_correlation.hpp"

#include <string>
#include <vector>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
using Seq = FloatSeqView::Native;
}  // namespace

// Exposes tradeflow::price_volume_orderbook_correlation, which takes nine float sequences for
// trades, asks and bids, plus a mode and a percentile count. The kernel runs inside without_gil on
// the sequences' views and returns CorrelationRow values. The lambda then turns each row into a
// list and pairs the list of rows with tradeflow::kCorrelationLabels in a tuple. The doc text is
// empty, so the return type is given explicitly through returns.
const Function price_volume_orderbook_correlation = define(
    "price_volume_orderbook_correlation", "", returns("tuple[list[list[float]], list[str]]"),
    [](const Seq& exchtime_trade, const Seq& price_trade, const Seq& volume_trade,
       const Seq& exchtime_ask, const Seq& price_ask, const Seq& volume_ask,
       const Seq& exchtime_bid, const Seq& price_bid, const Seq& volume_bid,
       const std::string& mode, std::uint32_t percentile_count) {
      std::vector<tradeflow::CorrelationRow> rows = without_gil([&] {
        return tradeflow::price_volume_orderbook_correlation(
            exchtime_trade.view, price_trade.view, volume_trade.view, exchtime_ask.view,
            price_ask.view, volume_ask.view, exchtime_bid.view, price_bid.view, volume_bid.view,
            mode, percentile_count);
      });
      // Building the Python lists starts only after without_gil has returned, so no Python object
      // is created inside the call that runs the kernel.
      std::vector<Ref> items;
      items.reserve(rows.size());
      for (const tradeflow::CorrelationRow& row : rows) items.push_back(as_list(row));
      return as_tuple(as_list(std::move(items)), as_list(tradeflow::kCorrelationLabels));
    },
    required<FloatSeqView>("exchtime_trade"), required<FloatSeqView>("price_trade"),
    required<FloatSeqView>("volume_trade"), required<FloatSeqView>("exchtime_ask"),
    required<FloatSeqView>("price_ask"), required<FloatSeqView>("volume_ask"),
    required<FloatSeqView>("exchtime_bid"), required<FloatSeqView>("price_bid"),
    required<FloatSeqView>("volume_bid"), optional<Str>("mode", "full_day"),
    optional<Count>("percentile_count", 100));

}  // namespace lumora::bindings
