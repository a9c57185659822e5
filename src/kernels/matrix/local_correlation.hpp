// For every point of a price series: where, before and after it, lie the windows most and least
// similar to its own recent window, and how much volume trades up to them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::matrix {

// An n x 12 matrix (NaN where undefined) and the 12 column names.
std::pair<OwnedMatrix, std::vector<std::string>> local_correlation(VectorView<const double> prices,
                                                                   VectorView<const double> volumes,
                                                                   std::uint32_t window_size);

}  // namespace lumora::matrix
