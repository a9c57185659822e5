// Dynamic time warping distances: the full-recurrence reference, the two-row fast and super forms,
// and a rolling-window form over a long series against a fixed template.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::dynamics {

// Accumulated absolute-difference DTW cost between s1 (rows) and s2 (columns), every cell outside
// an optional Sakoe-Chiba band |i - j| <= radius being +inf. Empty input gives +inf (0.0 when both
// are empty). Throws ValueError when the optional time budget in seconds runs out.
double dtw_distance(VectorView<const double> s1, VectorView<const double> s2,
                    std::optional<std::uint32_t> radius, std::optional<double> timeout_seconds);

// The same recurrence on two rolling rows that are never cleared between rows, with cumulative
// first-row/first-column start values under a band and band widening (L/4, L/2, L) when the banded
// result is infinite. Empty input gives NaN.
double fast_dtw_distance(VectorView<const double> s1, VectorView<const double> s2,
                         std::optional<std::uint32_t> radius,
                         std::optional<double> timeout_seconds);

// Two rolling rows with the shorter series as rows, a radius defaulting to the longer length, an
// endpoint lower bound and a per-row early stop against an optional threshold (+inf when either
// fires). Empty input gives 0.0.
double super_dtw_distance(VectorView<const double> s1, VectorView<const double> s2,
                          std::optional<std::uint32_t> radius,
                          std::optional<double> timeout_seconds, bool lower_bound_pruning,
                          std::optional<double> early_termination_threshold);

// For every index k, the fast-form DTW (no band, 1-second budget per window) between the
// z-normalised values of `son` whose time lies in (t_k - minute_back minutes, t_k] among indices
// 0..k and the z-normalised `dragon`; NaN for short, flat or timed-out windows. Runs on a
// dedicated pool of 10 threads.
std::vector<double> rolling_dtw_distance(VectorView<const double> son,
                                         VectorView<const double> dragon,
                                         VectorView<const double> exchtime, double minute_back);

}  // namespace lumora::dynamics
