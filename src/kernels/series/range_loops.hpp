// The range loops: how far back each position stays the maximum or minimum of the run ending at
// it.
#pragma once

#include <cstdint>
#include <vector>

namespace lumora::series {

// Length of the run ending at each position over which it is the maximum (minimum); with
// `allow_equal` earlier equal values stay in the run.
std::vector<std::int64_t> max_range_loop(const std::vector<double>& s, bool allow_equal);
std::vector<std::int64_t> min_range_loop(const std::vector<double>& s, bool allow_equal);

}  // namespace lumora::series
