// Order contamination: relabels small trades with the order number of the nearest large-order
// trade, sequentially and on a dedicated 5-thread pool.
#include "contamination.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::tradeflow {
namespace {

using Index = std::ptrdiff_t;
using Totals = std::unordered_map<std::int64_t, std::int64_t>;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kPoolThreads = 5;

void check_lengths(VectorView<const std::int64_t> exchtime, VectorView<const std::int64_t> order,
                   VectorView<const std::int64_t> volume) {
  if (exchtime.size() != order.size() || exchtime.size() != volume.size()) {
    throw ValueError("输入数组长度不一致");
  }
}

// Window in nanoseconds, truncated toward zero and saturated; NaN gives an empty window.
std::int64_t window_nanos(double seconds) {
  const double ns = seconds * 1e9;
  if (std::isnan(ns)) return 0;
  if (ns >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ns <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

// Volume sums and time bounds wrap on overflow instead of being undefined.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Number of orders counted as large among m: ceil(m * p) with p the share clamped to [0.01, 1].
std::size_t large_count(std::size_t m, double top_percentile) {
  double p = top_percentile / 100.0;
  if (!(p <= 1.0)) p = 1.0;
  if (p < 0.01) p = 0.01;
  const double wanted = std::ceil(static_cast<double>(m) * p);
  const std::size_t k = wanted >= static_cast<double>(m) ? m : static_cast<std::size_t>(wanted);
  return std::clamp<std::size_t>(k, 1, m);
}

// Trades of the large orders in ascending row order.
struct LargeTrades {
  std::vector<std::int64_t> times;
  std::vector<std::int64_t> orders;
  bool ascending = true;  // the fast closest-trade search relies on ascending times
};

template <class IsLarge>
LargeTrades collect_large(VectorView<const std::int64_t> exchtime,
                          VectorView<const std::int64_t> order, IsLarge is_large) {
  LargeTrades large;
  for (Index r = 0; r < exchtime.size(); ++r) {
    if (!is_large(r)) continue;
    large.times.push_back(exchtime[r]);
    large.orders.push_back(order[r]);
  }
  large.ascending = std::is_sorted(large.times.begin(), large.times.end());
  return large;
}

// Binary searches written out so that they stay well defined on unsorted times.
std::size_t first_not_below(const std::vector<std::int64_t>& t, std::int64_t x) {
  std::size_t lo = 0;
  std::size_t hi = t.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t[mid] < x)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
std::size_t first_above(const std::vector<std::int64_t>& t, std::int64_t x) {
  std::size_t lo = 0;
  std::size_t hi = t.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t[mid] <= x)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Among the ascending times t[s..e), the one closest to x, the earliest on equal distance.
// The distance falls and then rises along a sorted range, so only the last time below x and the
// first one at or above it are candidates.
std::size_t closest_sorted(const std::vector<std::int64_t>& t, std::size_t s, std::size_t e,
                           std::int64_t x) {
  if (s >= e) return kNone;
  const std::size_t b = std::clamp(first_not_below(t, x), s, e);
  if (b > s) {
    const std::int64_t before = t[b - 1];
    if (b == e || distance(x, before) <= distance(t[b], x)) {
      return std::max(s, first_not_below(t, before));  // first of the trades at that time
    }
  }
  return b;
}

// Scan of t[from..] that skips times below lo and ends at the first time above hi, keeping the
// strictly closest. Used when the large trades are not in ascending time order.
std::size_t closest_by_scan(const std::vector<std::int64_t>& t, std::size_t from, std::int64_t x,
                            std::int64_t lo, std::int64_t hi, bool skip_then_stop) {
  std::size_t best = kNone;
  std::uint64_t best_distance = 0;
  for (std::size_t j = from; j < t.size(); ++j) {
    if (skip_then_stop) {
      if (t[j] < lo) continue;
      if (t[j] > hi) break;
    } else {
      if (t[j] > hi) break;
      if (t[j] < lo) continue;
    }
    const std::uint64_t d = distance(x, t[j]);
    if (best == kNone || d < best_distance) {
      best = j;
      best_distance = d;
    }
  }
  return best;
}

// Closest large trade to a small trade at time x, as the sequential search finds it: the
// binary search for lo lands on the last trade exactly at lo, else on the first one after it.
std::size_t closest_sequential(const LargeTrades& large, std::int64_t x, std::int64_t window) {
  const std::int64_t lo = wrap_sub(x, window);
  const std::int64_t hi = wrap_add(x, window);
  const std::vector<std::int64_t>& t = large.times;
  const std::size_t after = first_above(t, lo);
  const std::size_t start = after > 0 && t[after - 1] == lo ? after - 1 : after;
  if (large.ascending) return closest_sorted(t, start, std::max(start, first_above(t, hi)), x);
  return closest_by_scan(t, start, x, lo, hi, false);
}

// The same as the parallel search finds it: the list is taken from its beginning, so among
// trades exactly at lo the first one counts.
std::size_t closest_from_start(const LargeTrades& large, std::int64_t x, std::int64_t window) {
  const std::int64_t lo = wrap_sub(x, window);
  const std::int64_t hi = wrap_add(x, window);
  const std::vector<std::int64_t>& t = large.times;
  if (large.ascending) {
    const std::size_t start = first_not_below(t, lo);
    return closest_sorted(t, start, std::max(start, first_above(t, hi)), x);
  }
  return closest_by_scan(t, 0, x, lo, hi, true);
}

}  // namespace

std::vector<std::int64_t> order_contamination(VectorView<const std::int64_t> exchtime,
                                              VectorView<const std::int64_t> order,
                                              VectorView<const std::int64_t> volume,
                                              double top_percentile, double time_window_seconds) {
  check_lengths(exchtime, order, volume);
  const Index n = exchtime.size();
  if (n == 0) return {};
  const std::int64_t window = window_nanos(time_window_seconds);

  // Totals per order; every row remembers the slot of its order.
  std::unordered_map<std::int64_t, std::size_t> slot_of;
  std::vector<std::int64_t> totals;
  std::vector<std::size_t> row_slot(static_cast<std::size_t>(n));
  for (Index r = 0; r < n; ++r) {
    auto [it, inserted] = slot_of.try_emplace(order[r], totals.size());
    if (inserted) totals.push_back(0);
    totals[it->second] = wrap_add(totals[it->second], volume[r]);
    row_slot[static_cast<std::size_t>(r)] = it->second;
  }

  const std::size_t k = large_count(totals.size(), top_percentile);
  std::int64_t threshold;
  if (k == 1) {
    threshold = *std::max_element(totals.begin(), totals.end());
  } else {
    std::vector<std::int64_t> sorted = totals;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<Index>(k - 1), sorted.end(),
                     std::greater<>());
    threshold = sorted[k - 1];
  }

  auto is_large = [&](Index r) {
    return totals[row_slot[static_cast<std::size_t>(r)]] >= threshold;
  };
  const LargeTrades large = collect_large(exchtime, order, is_large);

  std::vector<std::int64_t> result = order.to_vector();
  for (Index r = 0; r < n; ++r) {
    if (is_large(r)) continue;
    const std::size_t found = closest_sequential(large, exchtime[r], window);
    if (found != kNone) result[static_cast<std::size_t>(r)] = large.orders[found];
  }
  return result;
}

std::vector<std::int64_t> order_contamination_parallel(VectorView<const std::int64_t> exchtime,
                                                       VectorView<const std::int64_t> order,
                                                       VectorView<const std::int64_t> volume,
                                                       double top_percentile,
                                                       double time_window_seconds) {
  check_lengths(exchtime, order, volume);
  std::optional<ThreadPool> pool;
  try {
    pool.emplace(kPoolThreads);
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("创建线程池失败: ") + e.what());
  }
  const Index n = exchtime.size();
  if (n == 0) return {};
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::int64_t window = window_nanos(time_window_seconds);

  // Partial totals over blocks of rows, merged by adding (integer sums: split-independent).
  const std::size_t blocks = std::min<std::size_t>(rows, kPoolThreads * 4);
  std::vector<Totals> partial(blocks);
  pool->parallel_for(blocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t blk = b; blk < e; ++blk) {
      Totals& map = partial[blk];
      const Index first = static_cast<Index>(blk * rows / blocks);
      const Index last = static_cast<Index>((blk + 1) * rows / blocks);
      for (Index r = first; r < last; ++r) map[order[r]] = wrap_add(map[order[r]], volume[r]);
    }
  });
  Totals totals = std::move(partial[0]);
  for (std::size_t blk = 1; blk < blocks; ++blk) {
    for (const auto& [key, sum] : partial[blk]) totals[key] = wrap_add(totals[key], sum);
  }
  partial.clear();

  // Descending sort of the totals: chunks sorted on the pool, then merged.
  std::vector<std::int64_t> sorted;
  sorted.reserve(totals.size());
  for (const auto& entry : totals) sorted.push_back(entry.second);
  const std::size_t m = sorted.size();
  const std::size_t chunks = std::min(m, kPoolThreads);
  std::vector<std::size_t> bounds(chunks + 1);
  for (std::size_t c = 0; c <= chunks; ++c) bounds[c] = c * m / chunks;
  pool->for_each_index(chunks, [&](std::size_t c) {
    std::sort(sorted.begin() + static_cast<Index>(bounds[c]),
              sorted.begin() + static_cast<Index>(bounds[c + 1]), std::greater<>());
  });
  for (std::size_t c = 1; c < chunks; ++c) {
    std::inplace_merge(sorted.begin(), sorted.begin() + static_cast<Index>(bounds[c]),
                       sorted.begin() + static_cast<Index>(bounds[c + 1]), std::greater<>());
  }
  const std::int64_t threshold = sorted[large_count(m, top_percentile) - 1];

  std::vector<char> large_row(rows);
  pool->parallel_for(
      rows,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          large_row[r] = totals.find(order[static_cast<Index>(r)])->second >= threshold;
        }
      },
      16384);
  const LargeTrades large = collect_large(
      exchtime, order, [&](Index r) { return large_row[static_cast<std::size_t>(r)] != 0; });

  std::vector<std::int64_t> result = order.to_vector();
  pool->parallel_for(
      rows,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          if (large_row[r]) continue;
          const std::size_t found =
              closest_from_start(large, exchtime[static_cast<Index>(r)], window);
          if (found != kNone) result[r] = large.orders[found];
        }
      },
      4096);
  return result;
}

}  // namespace lumora::tradeflow
