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
#include "kernels/common/flat_tables.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::tradeflow {
namespace {

using Index = std::ptrdiff_t;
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

// Slot of every row's order (0, 1, 2, ... in order of first appearance) and each slot's total
// volume. Order numbers usually span a range not much wider than the number of rows and are
// then looked up in an array indexed by number; otherwise in a hash index.
struct OrderSlots {
  std::vector<std::uint32_t> of_row;
  std::vector<std::int64_t> totals;
};

OrderSlots slot_orders(VectorView<const std::int64_t> order,
                       VectorView<const std::int64_t> volume) {
  const auto n = static_cast<std::size_t>(order.size());
  OrderSlots s;
  s.of_row.resize(n);
  if (n == 0) return s;
  std::int64_t lo = order[0], hi = lo;
  for (Index r = 1; r < order.size(); ++r) {
    lo = std::min(lo, order[r]);
    hi = std::max(hi, order[r]);
  }
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span < 4 * static_cast<std::uint64_t>(n) + 1024 && span < (std::uint64_t{1} << 30)) {
    constexpr std::uint32_t kUnseen = ~std::uint32_t{0};
    std::vector<std::uint32_t> by_number(static_cast<std::size_t>(span) + 1, kUnseen);
    for (std::size_t r = 0; r < n; ++r) {
      const Index i = static_cast<Index>(r);
      std::uint32_t& slot =
          by_number[static_cast<std::uint64_t>(order[i]) - static_cast<std::uint64_t>(lo)];
      if (slot == kUnseen) {
        slot = static_cast<std::uint32_t>(s.totals.size());
        s.totals.push_back(0);
      }
      s.of_row[r] = slot;
      s.totals[slot] = wrap_add(s.totals[slot], volume[i]);
    }
  } else {
    DenseIndex index;
    for (std::size_t r = 0; r < n; ++r) {
      const Index i = static_cast<Index>(r);
      const auto [slot, inserted] = index.insert(order[i]);
      if (inserted) s.totals.push_back(0);
      s.of_row[r] = static_cast<std::uint32_t>(slot);
      s.totals[slot] = wrap_add(s.totals[slot], volume[i]);
    }
  }
  return s;
}

// The k-th largest of the totals (k >= 1), counting equal totals separately.
std::int64_t kth_largest(std::vector<std::int64_t> totals, std::size_t k) {
  if (k == 1) return *std::max_element(totals.begin(), totals.end());
  std::nth_element(totals.begin(), totals.begin() + static_cast<Index>(k - 1), totals.end(),
                   std::greater<>());
  return totals[k - 1];
}

// Positions in ascending times found by galloping from the previous answer: for rows that come
// in ascending time order each search costs O(1) on average instead of a binary search over
// the whole list, and every answer is the one a binary search gives.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::int64_t>& t) : t_(t) {}
  // First position whose time is not below x (kAbove false) or is above x (kAbove true).
  template <bool kAbove>
  std::size_t seek(std::int64_t x) {
    auto right_of = [x](std::int64_t v) { return kAbove ? v <= x : v < x; };
    const std::size_t n = t_.size();
    std::size_t lo, hi;  // the answer lies in [lo, hi]
    if (pos_ < n && right_of(t_[pos_])) {
      lo = pos_ + 1;
      std::size_t step = 1;
      hi = lo;
      while (hi < n && right_of(t_[hi])) {
        lo = hi + 1;
        hi += step;
        step *= 2;
      }
      hi = std::min(hi, n);
    } else {
      hi = pos_;
      std::size_t step = 1;
      lo = hi;
      while (lo > 0 && !right_of(t_[lo - 1])) {
        hi = lo - 1;
        lo = lo > step ? lo - step : 0;
        step *= 2;
      }
    }
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (right_of(t_[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    pos_ = lo;
    return lo;
  }

 private:
  const std::vector<std::int64_t>& t_;
  std::size_t pos_ = 0;
};

// closest_from_start over ascending large-trade times, with cursors kept from row to row.
class ClosestFromStart {
 public:
  ClosestFromStart(const std::vector<std::int64_t>& t, std::int64_t window)
      : t_(t), window_(window), lo_(t), hi_(t), at_(t), run_(t) {}
  std::size_t find(std::int64_t x) {
    const std::int64_t lo = wrap_sub(x, window_);
    const std::int64_t hi = wrap_add(x, window_);
    const std::size_t s = lo_.seek<false>(lo);
    const std::size_t e = std::max(s, hi_.seek<true>(hi));
    if (s >= e) return kNone;
    const std::size_t b = std::clamp(at_.seek<false>(x), s, e);
    if (b > s) {
      const std::int64_t before = t_[b - 1];
      if (b == e || distance(x, before) <= distance(t_[b], x)) {
        return std::max(s, run_.seek<false>(before));  // first of the trades at that time
      }
    }
    return b;
  }

 private:
  const std::vector<std::int64_t>& t_;
  std::int64_t window_;
  Cursor lo_, hi_, at_, run_;
};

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

  // Totals per order are integer sums (any grouping gives the same), and the threshold is the
  // k-th largest of them, whether found by a full sort or by a selection. Each is one cheap pass,
  // and splitting it over the threads would cost more in merging than it saves on a machine
  // with fewer cores than threads: the pool takes the per-row searches, the bulk of the work.
  const OrderSlots slots = slot_orders(order, volume);
  const std::int64_t threshold =
      kth_largest(slots.totals, large_count(slots.totals.size(), top_percentile));
  auto is_large = [&](Index r) {
    return slots.totals[slots.of_row[static_cast<std::size_t>(r)]] >= threshold;
  };
  const LargeTrades large = collect_large(exchtime, order, is_large);

  std::vector<std::int64_t> result = order.to_vector();
  // Blocks of rows for the pool: enough for every processor to stay busy to the end, each
  // long enough that its cursors find their way once and then move a step at a time.
  const std::size_t grain =
      std::max<std::size_t>(4096, rows / (8 * std::max<std::size_t>(1, logical_processors())));
  pool->parallel_for(
      rows,
      [&](std::size_t b, std::size_t e) {
        ClosestFromStart closest(large.times, window);
        for (std::size_t r = b; r < e; ++r) {
          const Index i = static_cast<Index>(r);
          if (is_large(i)) continue;
          const std::size_t found = large.ascending
                                        ? closest.find(exchtime[i])
                                        : closest_from_start(large, exchtime[i], window);
          if (found != kNone) result[r] = large.orders[found];
        }
      },
      grain);
  return result;
}

}  // namespace lumora::tradeflow
