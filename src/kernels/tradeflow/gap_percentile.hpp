// Time-gap and price-percentile features of trades and of orders: every trade record (or the
// order it belongs to) is compared with the other trades (orders) of exactly the same volume.
#pragma once

#include <cstdint>
#include <string>

#include "kernels/common/views.hpp"
#include "kernels/tradeflow/labelled.hpp"

namespace lumora::tradeflow {

// Units are the trade records; a volume group is a run of consecutive equal volumes. Returns N
// rows (N = length of volume) of 22 named columns, NaN where a record has too few comparison
// units. Throws ValueError for an empty volume, shorter arrays, NaN or infinite times and NaN
// prices.
LabelledArray trade_time_gap_and_price_percentile(VectorView<const double> volume,
                                                  VectorView<const double> exchtime,
                                                  VectorView<const double> price,
                                                  VectorView<const std::int32_t> flag,
                                                  std::uint32_t min_count, std::string use_flag);

// Units are orders keyed by (order number, flag): bid_order for buys (flag 66), else ask_order.
// Volume groups hold all orders of one total volume. Row i holds the features of record i's
// order followed by its number, buy flag, total volume, time and weighted price (27 columns).
// Throws ValueError as above, and for orders whose volume, price or time is NaN.
LabelledArray order_time_gap_and_price_percentile(VectorView<const double> volume,
                                                  VectorView<const double> exchtime,
                                                  VectorView<const double> price,
                                                  VectorView<const std::int32_t> flag,
                                                  VectorView<const std::int64_t> ask_order,
                                                  VectorView<const std::int64_t> bid_order,
                                                  std::uint32_t min_count, std::string use_flag);

// As above with orders keyed by number alone, fed by both order columns of every record (side:
// where the number was first seen); row i shows the bid order when there is one, else the ask
// order, and its column 23 is 1.0 when that order's side is bid.
LabelledArray order_time_gap_and_price_percentile_v2(VectorView<const double> volume,
                                                     VectorView<const double> exchtime,
                                                     VectorView<const double> price,
                                                     VectorView<const std::int32_t> flag,
                                                     VectorView<const std::int64_t> ask_order,
                                                     VectorView<const std::int64_t> bid_order,
                                                     std::uint32_t min_count, std::string use_flag);

}  // namespace lumora::tradeflow
