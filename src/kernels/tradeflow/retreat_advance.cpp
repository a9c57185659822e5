// Retreat-advance analysis, both versions. One pipeline: find the local extremes, optionally
// de-duplicate them, keep those with a large resting order at the extreme price and a later
// breakthrough, then measure each process. Every scan whose length grows with the trading day
// (neighbour search, breakthrough search, sums and extremes over a process) is answered by the
// range structures of range_queries.hpp and book_index.hpp, with the same results.
#include "retreat_advance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include "kernels/common/errors.hpp"
#include "kernels/tradeflow/book_index.hpp"
#include "kernels/tradeflow/range_queries.hpp"

namespace lumora::tradeflow {
namespace {

using detail::kNoRow;
using View = VectorView<const double>;

// Two prices differ when their absolute difference exceeds this (absolute, not relative).
constexpr double kPriceEpsilon = 2.220446049250313e-16;

struct Settings {
  bool lows = false;                   // search local lows instead of highs
  std::optional<double> dedup_window;  // nanoseconds; absent: no de-duplication
  double percentile = 99.0;
  double match_window = 0.0;   // |book time - T| <= match_window
  bool relative_match = true;  // |book price - P| < P * 0.001, else < absolute_match
  double absolute_match = 0.0;
  double break_factor = 1.0;   // breakthrough price = P * break_factor
  double search_limit = 0.0;   // breakthrough search stops after time - T > limit
  double volume_window = 0.0;  // time-window volume: rows with time - T <= window
  bool buy_is_66 = false;      // buy flag rule of the second version
};

struct Process {
  std::size_t start;  // extreme row
  std::size_t end;    // breakthrough row
};

void check_inputs(View tt, View tp, View tv, View tf, View bt, View bp, View bv) {
  if (tp.size() != tt.size() || tv.size() != tt.size() || tf.size() != tt.size()) {
    throw ValueError("逐笔成交数据各列长度不一致");
  }
  if (bp.size() != bt.size() || bv.size() != bt.size()) {
    throw ValueError("盘口快照数据各列长度不一致");
  }
  // The large-volume threshold is an order statistic of the book's volumes: it needs at least
  // one volume and volumes that can be ordered.
  if (bt.size() == 0) throw ValueError("盘口快照数据不能为空");
  for (std::ptrdiff_t i = 0; i < bv.size(); ++i) {
    if (std::isnan(bv[i])) throw ValueError("盘口快照挂单量不能包含 NaN");
  }
}

double parameter(const char* name, std::optional<double> value, double fallback) {
  const double v = value.value_or(fallback);
  if (std::isnan(v)) throw ValueError(std::string(name) + " 不能为 NaN");
  return v;
}

// Visits the rows in one direction and calls found(i, j) for every row i with a price, j being
// the closest row visited before it whose price differs from its own (kNoRow when none). Two
// stacks hold the visited rows that can still be such a row: prices falling from bottom to top
// (candidates above a price) and rising (candidates below). A visited row is dropped once a later
// row is at least as high (or low), since the later row differs from every price the earlier one
// differs from on that side and is closer. Each query is a binary search, so a long flat stretch
// costs no more than a varied one; the usual cases (the previous row differs, or has exactly the
// same price and so the same answer) take no search at all.
template <class Found>
void closest_different(View p, bool backwards, Found&& found) {
  const std::size_t n = static_cast<std::size_t>(p.size());
  std::vector<std::size_t> above;
  std::vector<std::size_t> below;
  auto price = [&](std::size_t r) { return p[static_cast<std::ptrdiff_t>(r)]; };
  std::size_t previous = kNoRow;  // the last row visited that has a price
  std::size_t previous_answer = kNoRow;
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = backwards ? n - 1 - step : step;
    const double x = price(i);
    if (std::isnan(x)) continue;  // NaN rows are transparent
    std::size_t answer = kNoRow;
    if (previous != kNoRow && std::fabs(price(previous) - x) > kPriceEpsilon) {
      answer = previous;
    } else if (previous != kNoRow && price(previous) == x) {
      answer = previous_answer;
    } else {
      const auto differs_above = [&](std::size_t r) {
        return price(r) > x && std::fabs(price(r) - x) > kPriceEpsilon;
      };
      const auto differs_below = [&](std::size_t r) {
        return price(r) < x && std::fabs(price(r) - x) > kPriceEpsilon;
      };
      const auto a = std::partition_point(above.begin(), above.end(), differs_above);
      const auto b = std::partition_point(below.begin(), below.end(), differs_below);
      if (a != above.begin()) answer = *(a - 1);
      if (b != below.begin()) {
        const std::size_t c = *(b - 1);
        // the later visit is the closer row
        if (answer == kNoRow || (backwards ? c < answer : c > answer)) answer = c;
      }
    }
    found(i, answer);
    while (!above.empty() && price(above.back()) <= x) above.pop_back();
    above.push_back(i);
    while (!below.empty() && price(below.back()) >= x) below.pop_back();
    below.push_back(i);
    previous = i;
    previous_answer = answer;
  }
}

// Rows 1 .. n-2 whose closest different prices on both sides are both lower (highs) or both
// higher (lows), in ascending order.
std::vector<std::size_t> local_extremes(View p, bool lows) {
  const std::size_t n = static_cast<std::size_t>(p.size());
  std::vector<std::size_t> out;
  if (n < 3) return out;
  auto beyond = [&](std::size_t i, std::size_t j) {  // row j passes row i's test on its side
    if (j == kNoRow) return false;
    const double x = p[static_cast<std::ptrdiff_t>(i)];
    const double y = p[static_cast<std::ptrdiff_t>(j)];
    return lows ? y > x : y < x;
  };
  // Rows whose next different price passes; the backward visit goes from the end.
  std::vector<bool> after_ok(n, false);
  closest_different(p, true, [&](std::size_t i, std::size_t j) { after_ok[i] = beyond(i, j); });
  closest_different(p, false, [&](std::size_t i, std::size_t j) {
    if (i >= 1 && i + 1 < n && after_ok[i] && beyond(i, j)) out.push_back(i);
  });
  return out;
}

// Price × 1000 rounded half away from zero, saturated to int64; NaN gives 0.
std::int64_t price_key(double p) {
  if (std::isnan(p)) return 0;
  const double r = std::round(p * 1000.0);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Keeps the earliest extreme of every chain of equal-keyed extremes whose consecutive times are
// at most `window` apart; the survivors come back in ascending row order.
std::vector<std::size_t> deduplicate(const std::vector<std::size_t>& extremes, View times,
                                     View prices, double window) {
  const std::size_t count = extremes.size();
  std::vector<std::int64_t> keys(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto row = static_cast<std::ptrdiff_t>(extremes[k]);
    if (std::isnan(times[row])) throw ValueError("局部极值点的成交时间不能为 NaN");
    keys[k] = price_key(prices[row]);
  }
  // Members of each key, in row order: a counting sort when the keys span a narrow range.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  if (count > 0) {
    // (not a structured binding: the lambda below captures lo, which clang 14 does not allow)
    const auto extremes = std::minmax_element(keys.begin(), keys.end());
    const auto lo = extremes.first, hi = extremes.second;
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    if (span < 4 * static_cast<std::uint64_t>(count) + 1024) {
      std::vector<std::size_t> start(static_cast<std::size_t>(span) + 2, 0);
      auto slot = [&](std::size_t k) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(keys[k]) -
                                        static_cast<std::uint64_t>(*lo));
      };
      for (std::size_t k = 0; k < count; ++k) ++start[slot(k) + 1];
      for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
      for (std::size_t k = 0; k < count; ++k) order[start[slot(k)]++] = k;
    } else {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    }
  }
  auto time_of = [&](std::size_t k) { return times[static_cast<std::ptrdiff_t>(extremes[k])]; };
  std::vector<bool> keep(count, false);
  for (std::size_t begin = 0; begin < count;) {
    std::size_t end = begin + 1;
    while (end < count && keys[order[end]] == keys[order[begin]]) ++end;
    // Within a key, members by time (earlier rows first on equal times); rows usually come in
    // time order already.
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
    auto by_time = [&](std::size_t a, std::size_t b) { return time_of(a) < time_of(b); };
    if (!std::is_sorted(first, last, by_time)) std::stable_sort(first, last, by_time);
    keep[order[begin]] = true;
    for (std::size_t m = begin + 1; m < end; ++m) {
      if (!(time_of(order[m]) - time_of(order[m - 1]) <= window)) keep[order[m]] = true;
    }
    begin = end;
  }
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < count; ++k) {
    if (keep[k]) kept.push_back(extremes[k]);
  }
  return kept;
}

// The k-th smallest book volume, k = floor(m * percentile / 100) clamped to [0, m-1].
double large_volume_threshold(View volumes, double percentile) {
  const std::size_t m = static_cast<std::size_t>(volumes.size());
  const double position = std::floor(static_cast<double>(m) * percentile / 100.0);
  std::size_t k = 0;
  if (position >= 4294967295.0) {
    k = 4294967295u;
  } else if (position > 0.0) {
    k = static_cast<std::size_t>(position);
  }
  k = std::min(k, m - 1);
  std::vector<double> sorted = volumes.to_vector();
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
  return sorted[k];
}

// Dense ids of the price keys of rows [0, rows): offsets from the smallest key when the keys
// span a narrow range (prices of one instrument over a day), else ranks among the sorted keys.
std::vector<std::uint32_t> dense_price_keys(View prices, std::size_t rows, std::size_t* count) {
  auto key = [&](std::size_t i) { return price_key(prices[static_cast<std::ptrdiff_t>(i)]); };
  std::vector<std::uint32_t> ids(rows);
  *count = 0;
  if (rows == 0) return ids;
  std::int64_t lo = key(0);
  std::int64_t hi = lo;
  for (std::size_t i = 1; i < rows; ++i) {
    const std::int64_t k = key(i);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span < 4 * static_cast<std::uint64_t>(rows) + 1024) {
    for (std::size_t i = 0; i < rows; ++i) {
      ids[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(key(i)) -
                                          static_cast<std::uint64_t>(lo));
    }
    *count = static_cast<std::size_t>(span) + 1;
    return ids;
  }
  std::vector<std::int64_t> distinct(rows);
  for (std::size_t i = 0; i < rows; ++i) distinct[i] = key(i);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::size_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), key(i)) -
                                        distinct.begin());
  }
  *count = distinct.size();
  return ids;
}

// A series as contiguous doubles: the caller's own buffer when it is contiguous, else a copy.
class Contiguous {
 public:
  explicit Contiguous(View v) : n_(static_cast<std::size_t>(v.size())) {
    if (v.contiguous()) {
      data_ = v.data();
    } else {
      copy_ = v.to_vector();
      data_ = copy_.data();
    }
  }
  Contiguous(const Contiguous&) = delete;
  Contiguous& operator=(const Contiguous&) = delete;
  const double* data() const { return data_; }
  std::size_t size() const { return n_; }

 private:
  std::vector<double> copy_;
  const double* data_ = nullptr;
  std::size_t n_;
};

// Everything measured over the trade series, shared by both versions.
class TradeDay {
 public:
  TradeDay(View times, View prices, View volumes, View flags, bool buy_is_66)
      : times_(times),
        prices_(prices),
        n_(static_cast<std::size_t>(times.size())),
        volume_sums_(volumes),
        buy_sums_(VectorView<const double>(buy_volumes(volumes, flags, buy_is_66))),
        price_values_(prices),
        time_values_(times),
        highest_(price_values_.data(), n_),
        lowest_(price_values_.data(), n_),
        latest_time_(time_values_.data(), n_) {
    // rows with a NaN time end a time-window run; most days have none
    for (std::size_t i = 0; i < n_; ++i) {
      if (std::isnan(times[static_cast<std::ptrdiff_t>(i)])) nan_times_.push_back(i);
    }
  }

  // The range structures point into this object's own copies of the series.
  TradeDay(const TradeDay&) = delete;
  TradeDay& operator=(const TradeDay&) = delete;

  double time(std::size_t i) const { return times_[static_cast<std::ptrdiff_t>(i)]; }
  double price(std::size_t i) const { return prices_[static_cast<std::ptrdiff_t>(i)]; }

  // The breakthrough of the extreme at row s: the first later row whose price passes `level`
  // (above it for highs, below for lows), unless a row whose time - T exceeds `limit` comes
  // first; a row's price is tested before its time.
  std::size_t breakthrough(std::size_t s, bool lows, double level, double limit) const {
    const double t0 = time(s);
    const std::size_t by_price =
        lows ? lowest_.find_first(s + 1, [&](double m) { return m < level; })
             : highest_.find_first(s + 1, [&](double m) { return m > level; });
    if (by_price == kNoRow) return kNoRow;
    const std::size_t by_time =
        latest_time_.find_first(s + 1, [&](double m) { return m - t0 > limit; });
    return by_time == kNoRow || by_price <= by_time ? by_price : kNoRow;
  }

  // One past the last row of the run s, s+1, ... whose time - T stays within `window`.
  std::size_t window_end(std::size_t s, double window) const {
    const double t0 = time(s);
    // At an infinite T the extreme's own row gives time - T = NaN, which ends the run at once.
    if (!std::isfinite(t0)) return s;
    const std::size_t past = latest_time_.find_first(s, [&](double m) { return m - t0 > window; });
    const auto nan = std::lower_bound(nan_times_.begin(), nan_times_.end(), s);
    return std::min({past, nan == nan_times_.end() ? n_ : *nan, n_});
  }

  double volume(std::size_t begin, std::size_t end) const { return volume_sums_.sum(begin, end); }
  double buy_volume(std::size_t begin, std::size_t end) const { return buy_sums_.sum(begin, end); }

  // Largest of (P - price) / P (highs) or (price - P) / P (lows) over rows [s, e], from 0. The
  // ratio moves monotonically with the price, so the row extremes decide it.
  double largest_counter_move(std::size_t s, std::size_t e, bool lows) const {
    const double p0 = price(s);
    double best = 0.0;
    for (double q : {lowest_.query(s, e + 1), highest_.query(s, e + 1)}) {
      const double move = lows ? (q - p0) / p0 : (p0 - q) / p0;
      if (move > best) best = move;
    }
    return best;
  }

 private:
  static std::vector<double> buy_volumes(View volumes, View flags, bool buy_is_66) {
    std::vector<double> out(static_cast<std::size_t>(volumes.size()), 0.0);
    for (std::ptrdiff_t i = 0; i < volumes.size(); ++i) {
      const double f = flags[i];
      // truncated toward zero, the flag is 66 exactly for 66 <= f < 67
      const bool buy = buy_is_66 ? (f >= 66.0 && f < 67.0) : f > 0.0;
      if (buy) out[static_cast<std::size_t>(i)] = volumes[i];
    }
    return out;
  }

  View times_;
  View prices_;
  std::size_t n_;
  detail::RangeSums volume_sums_;
  detail::RangeSums buy_sums_;
  Contiguous price_values_;
  Contiguous time_values_;
  detail::BlockedMax highest_;
  detail::BlockedMin lowest_;
  detail::BlockedMax latest_time_;
  std::vector<std::size_t> nan_times_;  // rows whose time is NaN, ascending
};

struct Measured {
  std::vector<Process> processes;
  std::vector<double> process_volume, window_volume, buy_ratio, price_count, counter_move;
};

// Steps shared by both versions: extremes, de-duplication, the threshold, the large-order
// confirmation, the breakthrough and the measures common to both.
Measured measure(const Settings& s, View tt, View tp, View tv, View tf, View bt, View bp, View bv) {
  std::vector<std::size_t> extremes = local_extremes(tp, s.lows);
  if (s.dedup_window) extremes = deduplicate(extremes, tt, tp, *s.dedup_window);
  const double threshold = large_volume_threshold(bv, s.percentile);
  Measured out;
  if (extremes.empty()) return out;

  const detail::BookIndex large_orders(bt, bp, bv, threshold);
  const TradeDay day(tt, tp, tv, tf, s.buy_is_66);
  for (std::size_t row : extremes) {
    const double p0 = day.price(row);
    const double tol = s.relative_match ? p0 * 0.001 : s.absolute_match;
    if (large_orders.first_near(p0, tol, day.time(row), s.match_window) == kNoRow) continue;
    const std::size_t end = day.breakthrough(row, s.lows, p0 * s.break_factor, s.search_limit);
    if (end != kNoRow) out.processes.push_back({row, end});
  }

  const std::size_t count = out.processes.size();
  std::vector<std::size_t> first(count);
  std::vector<std::size_t> last(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto [start, end] = out.processes[k];
    first[k] = start;
    last[k] = end;
    const double total = day.volume(start, end + 1);
    const double bought = day.buy_volume(start, end + 1);
    out.process_volume.push_back(total);
    out.window_volume.push_back(day.volume(start, day.window_end(start, s.volume_window)));
    out.buy_ratio.push_back(total > 0.0 ? bought / total : 0.0);
    out.counter_move.push_back(day.largest_counter_move(start, end, s.lows));
  }
  if (count > 0) {
    std::size_t key_count = 0;
    const std::size_t rows = *std::max_element(last.begin(), last.end()) + 1;
    const std::vector<std::uint32_t> keys = dense_price_keys(tp, rows, &key_count);
    for (std::size_t c : detail::distinct_counts(keys, key_count, first, last)) {
      out.price_count.push_back(static_cast<double>(c));
    }
  }
  return out;
}

}  // namespace

RetreatAdvanceColumns analyze_retreat_advance(View trade_times, View trade_prices,
                                              View trade_volumes, View trade_flags,
                                              View orderbook_times, View orderbook_prices,
                                              View orderbook_volumes,
                                              std::optional<double> volume_percentile,
                                              std::optional<double> time_window_minutes) {
  check_inputs(trade_times, trade_prices, trade_volumes, trade_flags, orderbook_times,
               orderbook_prices, orderbook_volumes);
  // This version works with fixed spans on the raw time values; the window argument is accepted
  // for the signature's sake and does not change them.
  (void)time_window_minutes;
  Settings s;
  s.percentile = parameter("volume_percentile", volume_percentile, 99.0);
  s.match_window = 1.0 / 60.0;
  s.relative_match = true;
  s.break_factor = 1.001;
  s.search_limit = 1.0 / 15.0;
  s.volume_window = 1.0 / 60.0;
  Measured m = measure(s, trade_times, trade_prices, trade_volumes, trade_flags, orderbook_times,
                       orderbook_prices, orderbook_volumes);

  // Large order volume: the first book row (no threshold) near the high's price whose time lies
  // within the process.
  std::vector<double> large_volume;
  large_volume.reserve(m.processes.size());
  if (!m.processes.empty()) {
    const detail::BookIndex book(orderbook_times, orderbook_prices, orderbook_volumes,
                                 std::nullopt);
    for (const auto [start, end] : m.processes) {
      const double p0 = trade_prices[static_cast<std::ptrdiff_t>(start)];
      const std::size_t row =
          book.first_between(p0, p0 * 0.001, trade_times[static_cast<std::ptrdiff_t>(start)],
                             trade_times[static_cast<std::ptrdiff_t>(end)]);
      large_volume.push_back(row == kNoRow ? 0.0
                                           : orderbook_volumes[static_cast<std::ptrdiff_t>(row)]);
    }
  }
  return {std::move(m.process_volume), std::move(large_volume),  std::move(m.window_volume),
          std::move(m.buy_ratio),      std::move(m.price_count), std::move(m.counter_move)};
}

RetreatAdvanceV2Columns analyze_retreat_advance_v2(
    const std::vector<double>& trade_times, const std::vector<double>& trade_prices,
    const std::vector<double>& trade_volumes, const std::vector<double>& trade_flags,
    const std::vector<double>& orderbook_times, const std::vector<double>& orderbook_prices,
    const std::vector<double>& orderbook_volumes, std::optional<double> volume_percentile,
    std::optional<double> time_window_minutes, std::optional<double> breakthrough_threshold,
    std::optional<double> dedup_time_seconds, std::optional<bool> find_local_lows) {
  const View tt(trade_times), tp(trade_prices), tv(trade_volumes), tf(trade_flags);
  const View bt(orderbook_times), bp(orderbook_prices), bv(orderbook_volumes);
  check_inputs(tt, tp, tv, tf, bt, bp, bv);
  Settings s;
  s.lows = find_local_lows.value_or(false);
  s.percentile = parameter("volume_percentile", volume_percentile, 99.0);
  const double window = parameter("time_window_minutes", time_window_minutes, 1.0) * 60.0 * 1e9;
  const double threshold = parameter("breakthrough_threshold", breakthrough_threshold, 0.0);
  s.dedup_window = parameter("dedup_time_seconds", dedup_time_seconds, 30.0) * 1e9;
  s.match_window = window;
  s.relative_match = false;
  s.absolute_match = s.lows ? 0.0015 : 0.001;
  s.break_factor = s.lows ? 1.0 - threshold / 100.0 : 1.0 + threshold / 100.0;
  s.search_limit = 1.44e13;  // four hours in nanoseconds
  s.volume_window = window;
  s.buy_is_66 = true;
  Measured m = measure(s, tt, tp, tv, tf, bt, bp, bv);

  RetreatAdvanceV2Columns out;
  out[0] = std::move(m.process_volume);
  out[2] = std::move(m.window_volume);
  out[3] = std::move(m.buy_ratio);
  out[4] = std::move(m.price_count);
  out[5] = std::move(m.counter_move);
  if (!m.processes.empty()) {
    // Nearest order volume: among book rows near the price (relative tolerance, no threshold),
    // the one closest in time to the extreme.
    const detail::BookIndex book(bt, bp, bv, std::nullopt);
    for (const auto [start, end] : m.processes) {
      const double p0 = tp[static_cast<std::ptrdiff_t>(start)];
      const double t0 = tt[static_cast<std::ptrdiff_t>(start)];
      const std::size_t row = book.closest_in_time(p0, p0 * 0.001, t0);
      out[1].push_back(row == kNoRow ? 0.0 : bv[static_cast<std::ptrdiff_t>(row)]);
      out[6].push_back((tt[static_cast<std::ptrdiff_t>(end)] - t0) / 1e9);
      out[7].push_back(t0);
      out[8].push_back(p0);
    }
  }
  return out;
}

}  // namespace lumora::tradeflow
