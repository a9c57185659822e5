// Price-volume-orderbook correlation: window rules over the trade series, and per-window
// correlations of traded volume with mean resting book volume across common price levels.
#include "orderbook_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::tradeflow {
namespace {

struct Window {
  double start;
  double end;
};

// Integer seconds are exact in a double up to 2^53; beyond it the minute grid cannot advance.
constexpr double kExactSeconds = 9007199254740992.0;

// ---------------------------------------------------------------------------------------------
// Window rules

// nd[i] is the first index after i whose price differs from p[i] (NaN differs from everything),
// or n when there is none.
std::vector<std::size_t> next_different(const std::vector<double>& p) {
  const std::size_t n = p.size();
  std::vector<std::size_t> nd(n, n);
  if (n < 2) return nd;
  for (std::size_t i = n - 1; i-- > 0;) nd[i] = p[i + 1] != p[i] ? i + 1 : nd[i + 1];
  return nd;
}

// Local highs (or lows): 1 <= i <= n-2, strictly above (below) the immediately preceding price
// and above (below) the first later price that differs from it.
std::vector<std::size_t> local_extremes(const std::vector<double>& p, bool highs) {
  const std::size_t n = p.size();
  std::vector<std::size_t> out;
  if (n < 3) return out;
  const std::vector<std::size_t> nd = next_different(p);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const std::size_t j = nd[i];
    if (j == n) continue;
    const bool hit = highs ? (p[i] > p[i - 1] && p[i] > p[j]) : (p[i] < p[i - 1] && p[i] < p[j]);
    if (hit) out.push_back(i);
  }
  return out;
}

// New highs (or lows): 0 <= i <= n-2, strictly above (below) every earlier price, and the first
// later differing price is lower (higher) or no later price differs.
std::vector<std::size_t> new_extremes(const std::vector<double>& p, bool highs) {
  const std::size_t n = p.size();
  std::vector<std::size_t> out;
  if (n < 2) return out;
  const std::vector<std::size_t> nd = next_different(p);
  bool nan_before = false;  // a NaN earlier makes "beyond every earlier price" false for good
  double best = 0.0;        // extreme of the earlier prices (meaningful from i = 1)
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const bool beyond_all = i == 0 || (!nan_before && (highs ? p[i] > best : p[i] < best));
    if (beyond_all) {
      const std::size_t j = nd[i];
      if (j == n || (highs ? p[j] < p[i] : p[j] > p[i])) out.push_back(i);
    }
    if (std::isnan(p[i])) {
      nan_before = true;
    } else if (i == 0 || (highs ? p[i] > best : p[i] < best)) {
      best = p[i];
    }
  }
  return out;
}

void consecutive_pairs(const std::vector<std::size_t>& idx, const std::vector<double>& t,
                       std::vector<Window>& out) {
  for (std::size_t k = 0; k + 1 < idx.size(); ++k) out.push_back({t[idx[k]], t[idx[k + 1]]});
}

// For each index of `from`, a window to the first index of `to` after it (none when there is
// no such index).
void first_following(const std::vector<std::size_t>& from, const std::vector<std::size_t>& to,
                     const std::vector<double>& t, std::vector<Window>& out) {
  for (std::size_t a : from) {
    auto it = std::upper_bound(to.begin(), to.end(), a);
    if (it != to.end()) out.push_back({t[a], t[*it]});
  }
}

// First index of the highest (or lowest) price; NaN prices are passed over. With no number at
// all, index 0.
std::size_t first_extreme_index(const std::vector<double>& p, bool highest) {
  std::size_t best = p.size();
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (std::isnan(p[i])) continue;
    if (best == p.size() || (highest ? p[i] > p[best] : p[i] < p[best])) best = i;
  }
  return best == p.size() ? 0 : best;
}

std::vector<Window> per_minute_windows(const std::vector<double>& t) {
  std::vector<Window> out;
  const double s = std::floor(t.front());
  const double e = std::ceil(t.back());
  if (!(s < e)) return out;
  // Infinite or astronomically large times would make the minute grid endless (or unable to
  // step), so they are refused instead of looping.
  if (!(std::fabs(s) <= kExactSeconds && std::fabs(e) <= kExactSeconds)) {
    throw ValueError("per_minute模式的首末成交时间超出可处理的范围");
  }
  out.reserve(static_cast<std::size_t>(std::ceil((e - s) / 60.0)));
  for (double start = s;; start += 60.0) {
    const double end = start + 60.0;
    out.push_back({start, end});
    if (!(end < e)) break;
  }
  return out;
}

std::vector<Window> volume_percentile_windows(const std::vector<double>& t,
                                              const std::vector<double>& v,
                                              std::uint32_t percentile_count) {
  std::vector<Window> out;
  const std::size_t n = t.size();
  double total = 0.0;
  for (double x : v) total += x;
  // A count of 0 gives an infinite (or NaN) threshold: one window over the whole series.
  const double threshold = total / static_cast<double>(percentile_count);
  double running = 0.0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    running += v[i];
    if (running >= threshold) {
      out.push_back({t[start], t[i]});
      running = 0.0;
      start = i + 1;
    }
  }
  if (start < n) out.push_back({t[start], t[n - 1]});
  return out;
}

std::vector<Window> build_windows(const std::vector<double>& t, const std::vector<double>& p,
                                  const std::vector<double>& v, CorrelationWindows rule,
                                  std::uint32_t percentile_count) {
  std::vector<Window> out;
  const std::size_t n = t.size();
  if (n == 0) return out;
  switch (rule) {
    case CorrelationWindows::kFullDay:
      out.push_back({t[0], t[n - 1]});
      break;
    case CorrelationWindows::kPerMinute:
      return per_minute_windows(t);
    case CorrelationWindows::kHighLowRange: {
      const std::size_t i_max = first_extreme_index(p, true);
      const std::size_t i_min = first_extreme_index(p, false);
      out.push_back({t[std::min(i_max, i_min)], t[std::max(i_max, i_min)]});
      break;
    }
    case CorrelationWindows::kLocalHighs:
      consecutive_pairs(local_extremes(p, true), t, out);
      break;
    case CorrelationWindows::kLocalLows:
      consecutive_pairs(local_extremes(p, false), t, out);
      break;
    case CorrelationWindows::kHighToLow:
      first_following(local_extremes(p, true), local_extremes(p, false), t, out);
      break;
    case CorrelationWindows::kLowToHigh:
      first_following(local_extremes(p, false), local_extremes(p, true), t, out);
      break;
    case CorrelationWindows::kNewHighs:
      consecutive_pairs(new_extremes(p, true), t, out);
      break;
    case CorrelationWindows::kNewLows:
      consecutive_pairs(new_extremes(p, false), t, out);
      break;
    case CorrelationWindows::kVolumePercentile:
      return volume_percentile_windows(t, v, percentile_count);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Record series and window selection

// Price level: price x 1000 truncated toward zero, saturated to int64; NaN gives 0.
std::int64_t price_key(double price) {
  const double x = price * 1000.0;
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// One series (trades, asks or bids) prepared for selecting the records of a time window. When
// the times ascend (the usual case) a window is a contiguous run of rows found by binary search;
// otherwise a time-sorted permutation finds the window's rows, which are then visited in row
// order so that per-level sums add up in input order either way.
class RecordSeries {
 public:
  RecordSeries(SeriesView ns, SeriesView prices, SeriesView volumes)
      : seconds_(static_cast<std::size_t>(ns.size())),
        keys_(seconds_.size()),
        volumes_(volumes.to_vector()) {
    bool ascending = true;
    for (std::size_t i = 0; i < seconds_.size(); ++i) {
      seconds_[i] = ns[static_cast<std::ptrdiff_t>(i)] / 1e9;
      keys_[i] = price_key(prices[static_cast<std::ptrdiff_t>(i)]);
      if (std::isnan(seconds_[i]) || (i > 0 && !(seconds_[i - 1] <= seconds_[i]))) {
        ascending = false;
      }
    }
    ascending_ = ascending;
    if (!ascending_) {
      for (std::size_t i = 0; i < seconds_.size(); ++i) {
        if (!std::isnan(seconds_[i])) order_.push_back(i);  // a NaN time is in no window
      }
      std::stable_sort(order_.begin(), order_.end(),
                       [this](std::size_t a, std::size_t b) { return seconds_[a] < seconds_[b]; });
      sorted_.resize(order_.size());
      for (std::size_t k = 0; k < order_.size(); ++k) sorted_[k] = seconds_[order_[k]];
    }
  }

  const std::vector<double>& seconds() const { return seconds_; }
  std::int64_t key(std::size_t i) const { return keys_[i]; }
  double volume(std::size_t i) const { return volumes_[i]; }

  // Calls fn(i) for every row whose time lies in [start, end], in ascending row order.
  template <class Fn>
  void for_each_in(const Window& w, std::vector<std::size_t>& scratch, Fn&& fn) const {
    if (!(w.start <= w.end)) return;  // NaN bound or empty interval: no record qualifies
    if (ascending_) {
      const auto lo = std::lower_bound(seconds_.begin(), seconds_.end(), w.start);
      const auto hi = std::upper_bound(lo, seconds_.end(), w.end);
      const auto first = static_cast<std::size_t>(lo - seconds_.begin());
      const auto last = static_cast<std::size_t>(hi - seconds_.begin());
      for (std::size_t i = first; i < last; ++i) fn(i);
      return;
    }
    const auto lo = std::lower_bound(sorted_.begin(), sorted_.end(), w.start);
    const auto hi = std::upper_bound(lo, sorted_.end(), w.end);
    scratch.assign(order_.begin() + (lo - sorted_.begin()),
                   order_.begin() + (hi - sorted_.begin()));
    std::sort(scratch.begin(), scratch.end());
    for (std::size_t i : scratch) fn(i);
  }

 private:
  std::vector<double> seconds_;
  std::vector<std::int64_t> keys_;
  std::vector<double> volumes_;
  bool ascending_ = true;
  std::vector<std::size_t> order_;  // rows with a time, stably sorted by time
  std::vector<double> sorted_;      // their times
};

// ---------------------------------------------------------------------------------------------
// Per-window level table

struct Level {
  std::int64_t key;
  double traded;
  double ask_sum;
  double bid_sum;
  std::uint64_t ask_count;
  std::uint64_t bid_count;
  std::size_t slot;
};

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Open-addressing map from price key to its level, linear probing, at most half full. Levels
// are kept densely in insertion order; clearing touches only the used slots, so one table serves
// many windows.
class LevelTable {
 public:
  LevelTable() : slots_(kInitialSlots, kEmpty) {}

  std::size_t size() const { return levels_.size(); }
  std::vector<Level>& levels() { return levels_; }

  void clear() {
    for (const Level& l : levels_) slots_[l.slot] = kEmpty;
    levels_.clear();
  }

  Level& upsert(std::int64_t key) {
    std::size_t s = probe(key);
    if (slots_[s] != kEmpty) return levels_[slots_[s]];
    if ((levels_.size() + 1) * 2 > slots_.size()) {
      grow();
      s = probe(key);
    }
    slots_[s] = levels_.size();
    levels_.push_back(Level{key, 0.0, 0.0, 0.0, 0, 0, s});
    return levels_.back();
  }

  Level* find(std::int64_t key) {
    const std::size_t s = probe(key);
    return slots_[s] == kEmpty ? nullptr : &levels_[slots_[s]];
  }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kInitialSlots = 64;

  // The slot holding `key`, or the empty slot where it would go.
  std::size_t probe(std::int64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(key))) & mask;
    while (slots_[s] != kEmpty && levels_[slots_[s]].key != key) s = (s + 1) & mask;
    return s;
  }

  void grow() {
    slots_.assign(slots_.size() * 2, kEmpty);
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      const std::size_t s = probe(levels_[k].key);
      slots_[s] = k;
      levels_[k].slot = s;
    }
  }

  std::vector<std::size_t> slots_;
  std::vector<Level> levels_;
};

// Pearson correlation with means by sum / m; 0 when Syy x Sxx is exactly 0, NaN when it is NaN.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const double m = static_cast<double>(x.size());
  double sx = 0.0, sy = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    sx += x[k];
    sy += y[k];
  }
  const double mx = sx / m, my = sy / m;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double dx = x[k] - mx, dy = y[k] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double product = syy * sxx;
  if (product == 0.0) return 0.0;
  return sxy / std::sqrt(product);
}

// Reusable buffers of one worker's range of windows.
struct WindowScratch {
  LevelTable table;
  std::vector<std::size_t> rows;
  std::vector<Level> common;
  std::vector<double> tv, av, bv, diff, abs_diff;
};

CorrelationRow evaluate_window(const Window& w, const RecordSeries& trades,
                               const RecordSeries& asks, const RecordSeries& bids,
                               WindowScratch& s) {
  const CorrelationRow zeros = {0.0, 0.0, 0.0, 0.0};
  LevelTable& table = s.table;
  table.clear();
  trades.for_each_in(
      w, s.rows, [&](std::size_t i) { table.upsert(trades.key(i)).traded += trades.volume(i); });
  if (table.size() < 2) return zeros;  // fewer than two levels can survive
  // Book records matter only at levels that traded; the others are never common levels.
  asks.for_each_in(w, s.rows, [&](std::size_t i) {
    if (Level* l = table.find(asks.key(i))) {
      l->ask_sum += asks.volume(i);
      ++l->ask_count;
    }
  });
  bids.for_each_in(w, s.rows, [&](std::size_t i) {
    if (Level* l = table.find(bids.key(i))) {
      l->bid_sum += bids.volume(i);
      ++l->bid_count;
    }
  });
  s.common.clear();
  for (const Level& l : table.levels()) {
    if (l.ask_count > 0 && l.bid_count > 0) s.common.push_back(l);
  }
  if (s.common.size() < 2) return zeros;
  std::sort(s.common.begin(), s.common.end(),
            [](const Level& a, const Level& b) { return a.key < b.key; });
  s.tv.clear(), s.av.clear(), s.bv.clear(), s.diff.clear(), s.abs_diff.clear();
  for (const Level& l : s.common) {
    const double ask = l.ask_sum / static_cast<double>(l.ask_count);
    const double bid = l.bid_sum / static_cast<double>(l.bid_count);
    s.tv.push_back(l.traded);
    s.av.push_back(ask);
    s.bv.push_back(bid);
    s.diff.push_back(ask - bid);
    s.abs_diff.push_back(std::fabs(ask - bid));
  }
  return {pearson(s.tv, s.av), pearson(s.tv, s.bv), pearson(s.tv, s.diff),
          pearson(s.tv, s.abs_diff)};
}

void check_series(const char* message, std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t c) {
  if (a != b || a != c) throw ValueError(message);
}

}  // namespace

CorrelationWindows parse_correlation_windows(std::string_view mode) {
  if (mode == "full_day") return CorrelationWindows::kFullDay;
  if (mode == "per_minute") return CorrelationWindows::kPerMinute;
  if (mode == "high_low_range") return CorrelationWindows::kHighLowRange;
  if (mode == "local_highs") return CorrelationWindows::kLocalHighs;
  if (mode == "local_lows") return CorrelationWindows::kLocalLows;
  if (mode == "high_to_low") return CorrelationWindows::kHighToLow;
  if (mode == "low_to_high") return CorrelationWindows::kLowToHigh;
  if (mode == "new_highs") return CorrelationWindows::kNewHighs;
  if (mode == "new_lows") return CorrelationWindows::kNewLows;
  if (mode == "volume_percentile") return CorrelationWindows::kVolumePercentile;
  throw ValueError("Invalid mode");
}

std::vector<CorrelationRow> price_volume_orderbook_correlation(
    SeriesView exchtime_trade, SeriesView price_trade, SeriesView volume_trade,
    SeriesView exchtime_ask, SeriesView price_ask, SeriesView volume_ask, SeriesView exchtime_bid,
    SeriesView price_bid, SeriesView volume_bid, std::string_view mode,
    std::uint32_t percentile_count) {
  // The mode is checked first, so a misspelt mode fails even on an empty day.
  const CorrelationWindows rule = parse_correlation_windows(mode);
  check_series("exchtime_trade、price_trade和volume_trade的长度必须一致", exchtime_trade.size(),
               price_trade.size(), volume_trade.size());
  check_series("exchtime_ask、price_ask和volume_ask的长度必须一致", exchtime_ask.size(),
               price_ask.size(), volume_ask.size());
  check_series("exchtime_bid、price_bid和volume_bid的长度必须一致", exchtime_bid.size(),
               price_bid.size(), volume_bid.size());

  const RecordSeries trades(exchtime_trade, price_trade, volume_trade);
  const std::vector<Window> windows = build_windows(
      trades.seconds(), price_trade.to_vector(), volume_trade.to_vector(), rule, percentile_count);
  std::vector<CorrelationRow> rows(windows.size());
  if (windows.empty()) return rows;

  const RecordSeries asks(exchtime_ask, price_ask, volume_ask);
  const RecordSeries bids(exchtime_bid, price_bid, volume_bid);

  ThreadPool& pool = shared_pool();
  // A few ranges per thread keep the pool balanced while each range reuses its buffers.
  const std::size_t grain = std::max<std::size_t>(1, windows.size() / (pool.size() * 8));
  pool.parallel_for(
      windows.size(),
      [&](std::size_t begin, std::size_t end) {
        WindowScratch scratch;
        for (std::size_t w = begin; w < end; ++w) {
          rows[w] = evaluate_window(windows[w], trades, asks, bids, scratch);
        }
      },
      grain);
  return rows;
}

}  // namespace lumora::tradeflow
