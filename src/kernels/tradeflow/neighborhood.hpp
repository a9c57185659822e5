// Order neighbourhood analysis: one feature row per distinct order, describing the orders whose
// order numbers lie in a window around its own (same side and opposite side): their volumes
// relative to the order, their time distances and how volume relates to time among them.
#pragma once

#include <cstdint>
#include <string>

#include "kernels/common/views.hpp"
#include "kernels/tradeflow/labelled.hpp"

namespace lumora::tradeflow {

// Rows in ascending order number, 18 named columns. `neighborhood_type` is "fixed" (half-width
// fixed_range) or "percentage" (half-width |k * percentage_range / 100|, at least 1); any other
// text gives every order no neighbours. num_threads 0 or 1 computes on the calling thread,
// otherwise on a dedicated pool of that many threads (at most 4096); the result is the same for
// every thread count. Throws ValueError for arrays of unequal length.
LabelledMatrix order_neighborhood_analysis(VectorView<const std::int64_t> ask_order,
                                           VectorView<const std::int64_t> bid_order,
                                           VectorView<const double> volume,
                                           VectorView<const std::int64_t> exchtime,
                                           std::string neighborhood_type, std::int64_t fixed_range,
                                           double percentage_range, std::uint32_t num_threads);

}  // namespace lumora::tradeflow
