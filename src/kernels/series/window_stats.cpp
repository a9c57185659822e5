// Forward time-window statistics: one forward sweep per call with window bounds that only move
// forward (running sums, monotonic queues or a sorted window, depending on the statistic).
#include "window_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "kernels/common/errors.hpp"

namespace lumora::series {
namespace {

using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// First row beyond the forward window of each row, asked for rows 0, 1, 2, … in order. The end
// only moves forward. Under the usual test a NaN time difference keeps the row inside; under the
// strict test (`times[j] <= times[i] + window`) a NaN ends the window. A row can fail its own test
// (negative window, NaN time under the strict test); its window is then empty.
class WindowEnds {
 public:
  WindowEnds(VectorView<const double> t, double window, bool strict_test)
      : t_(t), window_(window), strict_(strict_test) {}
  Index size() const { return t_.size(); }
  Index at(Index i) {
    const Index n = t_.size();
    if (end_ < i) end_ = i;
    const double ti = t_[i];
    if (strict_) {
      const double limit = ti + window_;
      while (end_ < n && t_[end_] <= limit) ++end_;
    } else {
      while (end_ < n && !(t_[end_] - ti > window_)) ++end_;
    }
    return end_;
  }

 private:
  VectorView<const double> t_;
  double window_;
  bool strict_;
  Index end_ = 0;
};

// Moves a container that holds rows [lo, hi) so that it holds rows [s, e). Rows leave in index
// order before new rows enter; neither bound ever moves back.
template <class Container>
void slide(Container& c, Index& lo, Index& hi, Index s, Index e) {
  const Index stop = std::min(s, hi);
  while (lo < stop) c.remove(lo++);
  if (lo < s) lo = hi = s;
  while (hi < e) c.add(hi++);
}

// A running sum whose accumulator only ever sees finite terms. NaN and infinite terms are counted
// instead, so that they affect exactly the windows that hold them and the finite arithmetic of
// later windows is untouched.
//
// Terms are added and subtracted in row order, so the sum carries the rounding of that order.
// A term far larger than the others leaves its rounding error behind when it departs, and that
// error can swamp what the window still holds (1e16 and 1 leave 0 instead of 1). The sum
// therefore also tracks the magnitude of the terms it holds and the largest magnitude it has
// held; once the held magnitude has fallen far below that peak, the owner sums the window
// afresh. On data without such drops nothing changes, and each step stays O(1).
class RunningSum {
 public:
  void add(double term) {
    if (std::isfinite(term)) {
      acc_ += term;
      magnitude_ += std::fabs(term);
      peak_ = std::max(peak_, magnitude_);
    } else {
      count(term, 1);
    }
  }
  void remove(double term) {
    if (std::isfinite(term)) {
      acc_ -= term;
      magnitude_ -= std::fabs(term);
    } else {
      count(term, -1);
    }
  }
  // The sum an IEEE summation of the window's terms would give: NaN with a NaN or with both
  // infinities, the infinity when there is one, the accumulator otherwise.
  double value() const {
    if (nan_ > 0) return kNaN;
    double v = acc_;
    if (pos_inf_ > 0) v += kInf;
    if (neg_inf_ > 0) v -= kInf;
    return v;
  }
  // Finite terms whose sum left the double range: the accumulator is stuck at an infinity that
  // no later subtraction undoes.
  bool overflowed() const { return !std::isfinite(acc_); }
  // The owner must sum the window afresh: the finite terms overflowed, or the held terms are a
  // tiny fraction (2^-16) of what the sum held since it last started afresh, so that the
  // rounding errors of departed terms may no longer be negligible against them. One comparison
  // chain, as it is asked on every step.
  bool needs_fresh_sum() const {
    constexpr double kMax = std::numeric_limits<double>::max();
    return !(magnitude_ >= peak_ * 0x1p-16 && magnitude_ <= kMax && std::fabs(acc_) <= kMax);
  }

 private:
  void count(double term, std::int64_t d) {
    if (std::isnan(term))
      nan_ += d;
    else if (term > 0)
      pos_inf_ += d;
    else
      neg_inf_ += d;
  }
  double acc_ = 0.0;
  // Sum of |term| over the held finite terms. Only a trigger for a fresh sum, so a plain running
  // sum serves: its own drift stays far below the trigger's margin between two fresh starts.
  double magnitude_ = 0.0;
  // Largest held magnitude since the sum last started afresh.
  double peak_ = 0.0;
  std::int64_t nan_ = 0;
  std::int64_t pos_inf_ = 0;
  std::int64_t neg_inf_ = 0;
};

// Running sums of N per-row terms (for example x, x², x³).
template <std::size_t N, class Terms>
class WindowSums {
 public:
  using Totals = std::array<double, N>;
  explicit WindowSums(Terms terms) : terms_(terms) {}
  void add(Index j) {
    const Totals t = terms_(j);
    for (std::size_t q = 0; q < N; ++q) sums_[q].add(t[q]);
  }
  void remove(Index j) {
    const Totals t = terms_(j);
    for (std::size_t q = 0; q < N; ++q) sums_[q].remove(t[q]);
  }
  Totals totals() const {
    Totals out;
    for (std::size_t q = 0; q < N; ++q) out[q] = sums_[q].value();
    return out;
  }
  bool overflowed() const {
    for (const RunningSum& s : sums_)
      if (s.overflowed()) return true;
    return false;
  }
  bool needs_fresh_sum() const {
    bool any = false;
    for (const RunningSum& s : sums_) any |= s.needs_fresh_sum();
    return any;
  }
  // Sums the held rows [lo, hi) afresh, in row order.
  void rebuild(Index lo, Index hi) {
    sums_ = {};
    for (Index j = lo; j < hi; ++j) add(j);
  }
  // The totals with row j's terms taken back out (row j must be held).
  Totals totals_without(Index j) const {
    const Totals t = terms_(j);
    Totals out;
    for (std::size_t q = 0; q < N; ++q) {
      RunningSum s = sums_[q];
      s.remove(t[q]);
      out[q] = s.value();
    }
    return out;
  }

 private:
  Terms terms_;
  std::array<RunningSum, N> sums_{};
};

// Sum-based statistics. The sums run over [i, end); without the current row its terms are taken
// back out. `formula(totals, k)` gets the sums over the row's window and its size k (zero sums when
// the window is empty).
template <std::size_t N, class Terms, class Formula>
void sum_statistic(WindowEnds ends, bool include_current, Terms terms, Formula formula,
                   std::vector<double>& out) {
  WindowSums<N, Terms> sums(terms);
  Index lo = 0, hi = 0;
  const Index n = ends.size();
  for (Index i = 0; i < n; ++i) {
    const Index end = ends.at(i);
    slide(sums, lo, hi, i, end);
    // After an overflow of finite terms, or once the held terms are tiny next to terms that have
    // left, the window is summed afresh: neither the infinity nor the rounding errors of those
    // terms may outlive the rows that caused them.
    if (sums.needs_fresh_sum()) sums.rebuild(lo, hi);
    const Index held = end - i;
    typename WindowSums<N, Terms>::Totals totals{};
    Index k = 0;
    if (held > 0) {
      k = include_current ? held : held - 1;
      if (include_current) {
        totals = sums.totals();
      } else if (!sums.overflowed()) {
        totals = sums.totals_without(i);
      } else {
        // Taking row i back out of an overflowed sum cannot bring it back into range.
        WindowSums<N, Terms> rest(terms);
        rest.rebuild(i + 1, end);
        totals = rest.totals();
      }
    }
    out[static_cast<std::size_t>(i)] = formula(totals, static_cast<double>(k));
  }
}

// Largest (kMax) or smallest value of every window, with a monotonic queue of row indices.
template <bool kMax>
void extreme_statistic(VectorView<const double> x, WindowEnds ends, bool include_current,
                       std::vector<double>& out) {
  const Index n = x.size();
  std::deque<Index> queue;
  Index pushed = 0;
  for (Index i = 0; i < n; ++i) {
    const Index s = include_current ? i : i + 1;
    const Index e = std::max(ends.at(i), s);
    for (; pushed < e; ++pushed) {
      const double v = x[pushed];
      // A back candidate survives only if it beats the new row; NaN beats nothing and is
      // beaten by everything.
      while (!queue.empty()) {
        const double back = x[queue.back()];
        const bool keeps = kMax ? (v < back) : (back < v);
        if (keeps) break;
        queue.pop_back();
      }
      queue.push_back(pushed);
    }
    while (!queue.empty() && queue.front() < s) queue.pop_front();
    if (!queue.empty()) out[static_cast<std::size_t>(i)] = x[queue.front()];
  }
}

// Order-preserving integer key of a double: numeric order, -0 before +0, every NaN last.
std::uint64_t order_key(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}
double key_value(std::uint64_t key) {
  if (key == ~std::uint64_t{0}) return kNaN;
  return std::bit_cast<double>((key >> 63) ? (key & ~(std::uint64_t{1} << 63)) : ~key);
}

// The window's values as a sorted array, kept by binary-search insertion and removal.
class SortedWindow {
 public:
  explicit SortedWindow(VectorView<const double> x) : x_(x) {}
  void add(Index j) {
    const std::uint64_t k = order_key(x_[j]);
    keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), k), k);
  }
  void remove(Index j) {
    const std::uint64_t k = order_key(x_[j]);
    keys_.erase(std::lower_bound(keys_.begin(), keys_.end(), k));
  }
  Index size() const { return static_cast<Index>(keys_.size()); }
  double at(Index p) const { return key_value(keys_[static_cast<std::size_t>(p)]); }

  double median() const {
    const Index k = size();
    if (k == 0) return kNaN;
    if (k % 2 == 1) return at(k / 2);
    return (at(k / 2 - 1) + at(k / 2)) / 2.0;
  }

  // Mean position of the run of values within 1e-10 of v around the last position whose value is
  // <= v, divided by k - 1. v must be in the window.
  double rank(double v) const {
    const Index k = size();
    const auto first = keys_.begin();
    const Index pos = (std::upper_bound(first, keys_.end(), order_key(v)) - first) - 1;
    auto near = [&](std::uint64_t key) { return std::fabs(key_value(key) - v) < 1e-10; };
    // Sorted order makes "near" a single block on each side of pos, so a binary search finds
    // where the walk outwards from pos would stop.
    const Index left =
        std::partition_point(first, first + pos, [&](std::uint64_t key) { return !near(key); }) -
        first;
    const Index right = (std::partition_point(first + pos + 1, keys_.end(), near) - first) - 1;
    const double r = (static_cast<double>(left) + static_cast<double>(right)) / 2.0;
    return r / static_cast<double>(k - 1);
  }

 private:
  VectorView<const double> x_;
  std::vector<std::uint64_t> keys_;
};

void median_statistic(VectorView<const double> x, WindowEnds ends, bool include_current,
                      std::vector<double>& out) {
  SortedWindow window(x);
  Index lo = 0, hi = 0;
  for (Index i = 0; i < x.size(); ++i) {
    const Index s = include_current ? i : i + 1;
    slide(window, lo, hi, s, std::max(ends.at(i), s));
    out[static_cast<std::size_t>(i)] = window.median();
  }
}

void rank_statistic(VectorView<const double> x, WindowEnds ends, std::vector<double>& out) {
  SortedWindow window(x);
  Index lo = 0, hi = 0;
  for (Index i = 0; i < x.size(); ++i) {
    slide(window, lo, hi, i, ends.at(i));
    if (window.size() >= 2) out[static_cast<std::size_t>(i)] = window.rank(x[i]);
  }
}

// Correlation of each window's values with 1 … k, summed afresh per window.
void trend_oneton_statistic(VectorView<const double> x, WindowEnds ends, std::vector<double>& out) {
  for (Index i = 0; i < x.size(); ++i) {
    const Index count = ends.at(i) - i;
    if (count < 2) continue;
    double sx = 0.0, sxx = 0.0, spx = 0.0;
    for (Index p = 1; p <= count; ++p) {
      const double v = x[i + p - 1];
      sx += v;
      sxx += v * v;
      spx += static_cast<double>(p) * v;
    }
    const double k = static_cast<double>(count);
    const double mean = sx / k;
    const double s = spx - 0.5 * (k + 1.0) * k * mean;
    const double q = sxx - k * mean * mean;
    const double var_p = k * (k * k - 1.0) / 12.0;
    if (var_p > 0.0 && q > 0.0)
      out[static_cast<std::size_t>(i)] = s / (std::sqrt(q) * std::sqrt(var_p));
  }
}

void check_same_length(VectorView<const double> times, VectorView<const double> other,
                       const char* other_name) {
  if (other.size() != times.size()) {
    throw ValueError(std::string(other_name) + " 的长度 (" + std::to_string(other.size()) +
                     ") 与 times 的长度 (" + std::to_string(times.size()) + ") 不一致");
  }
}

}  // namespace

WindowStat parse_window_stat(std::string_view name) {
  struct Entry {
    std::string_view name;
    WindowStat stat;
  };
  static constexpr Entry kNames[] = {
      {"mean", WindowStat::kMean},
      {"sum", WindowStat::kSum},
      {"max", WindowStat::kMax},
      {"min", WindowStat::kMin},
      {"last", WindowStat::kLast},
      {"std", WindowStat::kStd},
      {"median", WindowStat::kMedian},
      {"count", WindowStat::kCount},
      {"rank", WindowStat::kRank},
      {"skew", WindowStat::kSkew},
      {"trend_time", WindowStat::kTrendTime},
      {"trend_oneton", WindowStat::kTrendOneton},
  };
  for (const Entry& e : kNames) {
    if (e.name == name) return e.stat;
  }
  throw InternalFault("不支持的统计类型: " + std::string(name));
}

std::vector<double> rolling_window_stat(VectorView<const double> times,
                                        VectorView<const double> values, double window,
                                        WindowStat stat, bool include_current) {
  check_same_length(times, values, "values");
  const Index n = times.size();
  std::vector<double> out(static_cast<std::size_t>(n), kNaN);
  if (n == 0) return out;
  WindowEnds ends(times, window, stat == WindowStat::kSkew);
  const VectorView<const double> x = values;
  const VectorView<const double> t = times;

  auto value_terms = [x](Index j) { return std::array<double, 1>{x[j]}; };
  auto square_terms = [x](Index j) {
    const double v = x[j];
    return std::array<double, 2>{v, v * v};
  };

  switch (stat) {
    case WindowStat::kMean:
      sum_statistic<1>(
          ends, include_current, value_terms,
          [](const std::array<double, 1>& s, double k) { return k > 0 ? s[0] / k : kNaN; }, out);
      break;
    case WindowStat::kSum:
      sum_statistic<1>(
          ends, include_current, value_terms,
          [](const std::array<double, 1>& s, double) { return s[0]; }, out);
      break;
    case WindowStat::kCount:
      for (Index i = 0; i < n; ++i) {
        const Index held = ends.at(i) - i;
        const Index k = include_current ? held : std::max<Index>(held - 1, 0);
        out[static_cast<std::size_t>(i)] = static_cast<double>(k);
      }
      break;
    case WindowStat::kStd:
      sum_statistic<2>(
          ends, include_current, square_terms,
          [](const std::array<double, 2>& s, double k) {
            if (k < 2) return kNaN;
            const double v = (s[1] - (s[0] / k) * s[0]) / (k - 1.0);
            return v > 0.0 ? std::sqrt(v) : kNaN;
          },
          out);
      break;
    case WindowStat::kSkew:
      sum_statistic<3>(
          ends, include_current,
          [x](Index j) {
            const double v = x[j];
            return std::array<double, 3>{v, v * v, v * v * v};
          },
          [](const std::array<double, 3>& s, double k) {
            if (k < 3) return kNaN;
            const double sx = s[0], sxx = s[1], sxxx = s[2];
            const double m = sx / k;
            const double s2 = (sxx - 2.0 * m * sx + m * m * k) / k;
            if (!(s2 > 0.0)) return kNaN;
            const double sd = std::sqrt(s2);
            const double third = (3.0 * m * m * sx + sxxx - 3.0 * m * sxx) - k * m * m * m;
            return third / k / (sd * sd * sd);
          },
          out);
      break;
    case WindowStat::kTrendTime:
      sum_statistic<5>(
          ends, include_current,
          [x, t](Index j) {
            const double v = x[j], tj = t[j];
            return std::array<double, 5>{tj, tj * tj, v, v * v, tj * v};
          },
          [](const std::array<double, 5>& s, double k) {
            if (k < 2) return kNaN;
            const double st = s[0], stt = s[1], sx = s[2], sxx = s[3], stx = s[4];
            const double num = stx - st * sx / k;
            const double var_t = stt - st * st / k;
            const double var_x = sxx - sx * sx / k;
            if (!(var_t > 0.0 && var_x > 0.0)) return kNaN;
            return num / (std::sqrt(var_t) * std::sqrt(var_x));
          },
          out);
      break;
    case WindowStat::kMax:
      extreme_statistic<true>(x, ends, include_current, out);
      break;
    case WindowStat::kMin:
      extreme_statistic<false>(x, ends, include_current, out);
      break;
    case WindowStat::kLast:
      for (Index i = 0; i < n; ++i) {
        const Index s = include_current ? i : i + 1;
        const Index e = ends.at(i);
        if (e > s) out[static_cast<std::size_t>(i)] = x[e - 1];
      }
      break;
    case WindowStat::kMedian:
      median_statistic(x, ends, include_current, out);
      break;
    case WindowStat::kRank:
      rank_statistic(x, ends, out);
      break;
    case WindowStat::kTrendOneton:
      trend_oneton_statistic(x, ends, out);
      break;
  }
  return out;
}

std::vector<std::uint8_t> find_local_peaks_within_window(VectorView<const double> times,
                                                         VectorView<const double> prices,
                                                         double window) {
  check_same_length(times, prices, "prices");
  const Index n = times.size();
  std::vector<std::uint8_t> peaks(static_cast<std::size_t>(n), 0);
  if (n == 0) return peaks;

  // First later row that spoils each row: a greater price, or a comparison involving NaN. The
  // stack holds unresolved rows with non-increasing prices, so one pass finds them all.
  std::vector<Index> spoiler(static_cast<std::size_t>(n), n);
  std::vector<Index> stack;
  for (Index j = 0; j < n; ++j) {
    const double p = prices[j];
    while (!stack.empty() && !(p <= prices[stack.back()])) {
      spoiler[static_cast<std::size_t>(stack.back())] = j;
      stack.pop_back();
    }
    stack.push_back(j);
  }

  // A row is a peak when its scan leaves the window (or the array) before reaching a spoiler.
  auto seconds = [&](Index j) { return times[j] / 1e9; };
  Index end = 0;
  for (Index i = 0; i < n; ++i) {
    if (end < i + 1) end = i + 1;
    const double ti = seconds(i);
    while (end < n && seconds(end) - ti <= window) ++end;
    peaks[static_cast<std::size_t>(i)] = spoiler[static_cast<std::size_t>(i)] >= end ? 1 : 0;
  }
  return peaks;
}

}  // namespace lumora::series
