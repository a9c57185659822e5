// Transfer entropy between two series reduced to equal-frequency rank classes.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::dynamics {

// Labels 1..c of a series: positions ordered by value (ties in position order) and cut into c
// consecutive groups of floor(len / c) places, the last group taking the rest. Every position gets
// label c when the series is shorter than c. Requires c >= 1 and no NaN.
std::vector<std::uint32_t> rank_classes(VectorView<const double> values, std::uint32_t c);

// Sum over class pairs (a, b) of the source at t - k and the target at t, t = k .. n - 1, of
// (J / N) * log2(R(a, b) / M(b)), where J counts the pair, M counts target classes and R(a, b)
// accumulates J / M(a) once per occurrence (-inf when the target never takes class a). 0.0 when
// k >= n. Throws ValueError for c = 0, NaN in either series or a target shorter than the source.
double transfer_entropy(VectorView<const double> x, VectorView<const double> y, std::uint32_t k,
                        std::uint32_t c);

}  // namespace lumora::dynamics
