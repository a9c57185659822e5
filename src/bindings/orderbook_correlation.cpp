// Binding of the price-volume-orderbook correlation.
#include "kernels/tradeflow/orderbook_correlation.hpp"

#include <string>
#include <vector>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
using Seq = std::vector<double>;
}  // namespace

const Function price_volume_orderbook_correlation = define(
    "price_volume_orderbook_correlation", "",
    [](const Seq& exchtime_trade, const Seq& price_trade, const Seq& volume_trade,
       const Seq& exchtime_ask, const Seq& price_ask, const Seq& volume_ask,
       const Seq& exchtime_bid, const Seq& price_bid, const Seq& volume_bid,
       const std::string& mode, std::uint32_t percentile_count) {
      using V = tradeflow::SeriesView;
      std::vector<tradeflow::CorrelationRow> rows = tradeflow::price_volume_orderbook_correlation(
          V(exchtime_trade), V(price_trade), V(volume_trade), V(exchtime_ask), V(price_ask),
          V(volume_ask), V(exchtime_bid), V(price_bid), V(volume_bid), mode, percentile_count);
      std::vector<Ref> items;
      items.reserve(rows.size());
      for (const tradeflow::CorrelationRow& row : rows) items.push_back(as_list(row));
      return as_tuple(as_list(std::move(items)), as_list(tradeflow::kCorrelationLabels));
    },
    required<FloatSeq>("exchtime_trade"), required<FloatSeq>("price_trade"),
    required<FloatSeq>("volume_trade"), required<FloatSeq>("exchtime_ask"),
    required<FloatSeq>("price_ask"), required<FloatSeq>("volume_ask"),
    required<FloatSeq>("exchtime_bid"), required<FloatSeq>("price_bid"),
    required<FloatSeq>("volume_bid"), optional<Str>("mode", "full_day"),
    optional<Count>("percentile_count", 100));

}  // namespace lumora::bindings
