// Entropy of the traded volume per order number, and how it changes when the trades of the
// window after a new running price high (or low) are added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::entropy {

// For every row that sets a new running high: entropy of rows 0..window end minus entropy of
// rows 0..i, where the window holds the later rows within `window_seconds` whole seconds; NaN
// elsewhere. With `top_k`, only the last top_k new highs are evaluated.
std::vector<double> shannon_entropy_change(VectorView<const double> exchtime,
                                           VectorView<const std::int64_t> order,
                                           VectorView<const double> volume,
                                           VectorView<const double> price, double window_seconds,
                                           std::optional<std::uint32_t> top_k);

// The same at new running lows; `bottom_k` selects the last bottom_k new lows.
std::vector<double> shannon_entropy_change_at_low(VectorView<const double> exchtime,
                                                  VectorView<const std::int64_t> order,
                                                  VectorView<const double> volume,
                                                  VectorView<const double> price,
                                                  double window_seconds,
                                                  std::optional<std::uint32_t> bottom_k);

// Entropy of the order distribution of rows 0..index.
double base_entropy(VectorView<const double> exchtime, VectorView<const std::int64_t> order,
                    VectorView<const double> volume, std::size_t index);

// Entropy of rows 0..window end of row `index` (rows 0..index when the window is empty).
double window_entropy(VectorView<const double> exchtime, VectorView<const std::int64_t> order,
                      VectorView<const double> volume, std::size_t index, double window_seconds);

}  // namespace lumora::entropy
