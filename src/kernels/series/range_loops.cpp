// The range loops, one stack pass each.
#include "kernels/series/range_loops.hpp"

#include <cstddef>

namespace lumora::series {
namespace {

// Stack pass of the range loops: `stops(top, v)` says whether the run ending at v stops at top.
template <class Stops>
std::vector<std::int64_t> range_loop(const std::vector<double>& s, Stops stops) {
  std::vector<std::int64_t> out(s.size());
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double v = s[i];
    while (!stack.empty() && !stops(s[stack.back()], v)) stack.pop_back();
    out[i] = stack.empty() ? static_cast<std::int64_t>(i + 1)
                           : static_cast<std::int64_t>(i - stack.back());
    stack.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> max_range_loop(const std::vector<double>& s, bool allow_equal) {
  if (allow_equal) return range_loop(s, [](double top, double v) { return top > v; });
  return range_loop(s, [](double top, double v) { return top >= v; });
}

std::vector<std::int64_t> min_range_loop(const std::vector<double>& s, bool allow_equal) {
  if (allow_equal) return range_loop(s, [](double top, double v) { return v > top; });
  return range_loop(s, [](double top, double v) { return v >= top; });
}

}  // namespace lumora::series
