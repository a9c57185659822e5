// The brachistochrone (cycloid of fastest descent) between two points, sampled at given x.
#pragma once

#include <optional>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::series {

// Fits the cycloid's radius and end angle by pattern search and returns y at each x (NaN outside
// the endpoints or where the angle cannot be solved). Throws RuntimeError when the optional budget
// in seconds runs out.
std::vector<double> brachistochrone_curve(double x1, double y1, double x2, double y2,
                                          VectorView<const double> x_series,
                                          std::optional<double> timeout_seconds);

// As above with degenerate endpoints handled first, a multi-start gradient fit with an optional
// refinement, and exact values at the two endpoints.
std::vector<double> brachistochrone_curve_v2(double x1, double y1, double x2, double y2,
                                             VectorView<const double> x_series,
                                             std::optional<double> timeout_seconds);

}  // namespace lumora::series
