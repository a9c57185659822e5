// Half-extreme and half-energy times: for each point of a price series, the seconds until the
// price first covers half of the move that follows it within a look-ahead window.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow {

// "pos" looks at rises only, "neg" at falls only, anything else at the larger move.
enum class Direction { kRise, kFall, kEither };
Direction parse_direction(std::string_view text);

// All four return one entry per row of `times`: seconds to the row found, `time_window` when
// nothing is found, NaN for non-finite prices; all NaN when the time budget runs out.

// Reference search: linear scans over the window, NaN time differences do not end it.
std::vector<double> half_extreme_time(VectorView<const double> times,
                                      VectorView<const double> prices, double time_window,
                                      Direction direction, std::optional<double> timeout_seconds);

// Window ends at the first NaN or too-late difference; crossing found by bisection.
std::vector<double> fast_half_extreme_time(VectorView<const double> times,
                                           VectorView<const double> prices, double time_window,
                                           Direction direction,
                                           std::optional<double> timeout_seconds);

// As the fast search, rows spread over the shared pool; a failed bisection falls back to a
// linear scan.
std::vector<double> super_half_extreme_time(VectorView<const double> times,
                                            VectorView<const double> prices, double time_window,
                                            Direction direction,
                                            std::optional<double> timeout_seconds);

// Seconds until the absolute move first reaches half of the move at the window's end row;
// 0 when there is no such end row or no move.
std::vector<double> half_energy_time(VectorView<const double> times,
                                     VectorView<const double> prices, double time_window,
                                     Direction direction, std::optional<double> timeout_seconds);

}  // namespace lumora::tradeflow
