// Forward time-window statistics: one forward sweep per call with window bounds that only move
// forward (running sums, monotonic queues or a sorted window, depending on the statistic).
#include "window_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>

#include "kernels/common/errors.hpp"
#include "kernels/common/platform.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LUMORA_WINDOW_X86 1
#endif

// The vectors of the chunk formulas never cross a call boundary (their helpers are inlined), so
// the note that passing them without AVX changes the calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumora::series {
namespace {

using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A contiguous column, read without the stride multiplication of a general view.
struct DenseColumn {
  const double* p;
  Index n;
  Index size() const { return n; }
  double operator[](Index j) const { return p[j]; }
};

// First row beyond the forward window of each row, asked for rows 0, 1, 2, … in order. The end
// only moves forward. Under the usual test a NaN time difference keeps the row inside; under the
// strict test (`times[j] <= times[i] + window`) a NaN ends the window. A row can fail its own test
// (negative window, NaN time under the strict test); its window is then empty.
template <class Col>
class WindowEnds {
 public:
  WindowEnds(Col t, double window, bool strict_test)
      : t_(t), window_(window), strict_(strict_test) {}
  Index size() const { return t_.size(); }
  [[gnu::always_inline]] Index at(Index i) {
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
  Col t_;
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
  // A sum that has held only finite terms, continued from its accumulator, held magnitude and
  // peak.
  static RunningSum resume(double acc, double magnitude, double peak) {
    RunningSum s;
    s.acc_ = acc;
    s.magnitude_ = magnitude;
    s.peak_ = peak;
    return s;
  }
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
  // `out` leaves and `in` enters (see FiniteWindowSums::replace).
  void replace(double out, double in) {
    if (std::isfinite(out) && std::isfinite(in)) {
      acc_ += in - out;
      magnitude_ += std::fabs(in) - std::fabs(out);
      peak_ = std::max(peak_, magnitude_);
    } else {
      remove(out);
      add(in);
    }
  }
  // Whether every held term is finite, so that the accumulator, magnitude and peak describe the
  // whole window.
  bool only_finite() const { return nan_ == 0 && pos_inf_ == 0 && neg_inf_ == 0; }
  double& acc() { return acc_; }
  double& magnitude() { return magnitude_; }
  double& peak() { return peak_; }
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

// Re-anchors the sums of d and d² over k held terms at a reference delta further on
// (d' = d - delta): s1' = s1 - k·delta, s2' = s2 - 2·delta·s1 + k·delta². Both references are
// rows of the window, so delta is of the window's spread and nothing cancels badly.
// The held magnitude of d² is s2' itself (the terms are not negative), so its fresh-sum trigger
// stays as sharp as before; its peak grows by what the re-anchoring adds to the sum's history
// (an error e1 of s1 reaches s2' as 2·delta·e1). That trigger is the one that guards the
// variance: it fires once Σd'² falls below 2^-16 of its peak, long before Σ|d'| falls below
// 2^-16 of its own. The held magnitude of d becomes the bound Σ|d| + k·|delta| (a lower bound
// would drift below zero as rows leave and fire the trigger for nothing), its peak grows alike.
// False, with nothing changed, when a sum is not finite: the owner then sums the window afresh.
inline bool shift_std_sums(std::array<double, 2>& acc, std::array<double, 2>& magnitude,
                           std::array<double, 2>& peak, double delta, double k) {
  const double s1 = acc[0] - k * delta;
  const double s2 = (acc[1] - 2.0 * delta * acc[0]) + k * delta * delta;
  const double m2 = s2;
  const double step = std::fabs(delta);
  const double m1 = magnitude[0] + k * step;
  const double p1 = peak[0] + k * step;
  const double p2 = (peak[1] + 2.0 * step * peak[0]) + k * delta * delta;
  if (!(std::isfinite(s1) && std::isfinite(s2) && std::isfinite(p1) && std::isfinite(p2)))
    return false;
  acc = {s1, s2};
  magnitude = {m1, m2};
  peak = {std::max(p1, m1), std::max(p2, m2)};
  return true;
}

// Running sums of N per-row terms (for example x, x², x³).
template <std::size_t N, class Terms>
class WindowSums {
 public:
  using Totals = std::array<double, N>;
  static constexpr bool kFiniteOnly = false;
  explicit WindowSums(Terms terms) : terms_(terms) {}
  // Continues sums that have held only finite terms (see FiniteWindowSums::state).
  WindowSums(Terms terms, const std::array<std::array<double, 3>, N>& finite_state)
      : terms_(terms) {
    for (std::size_t q = 0; q < N; ++q) {
      const auto& [acc, magnitude, peak] = finite_state[q];
      sums_[q] = RunningSum::resume(acc, magnitude, peak);
    }
  }
  void add(Index j) {
    const Totals t = terms_(j);
    for (std::size_t q = 0; q < N; ++q) sums_[q].add(t[q]);
  }
  void remove(Index j) {
    const Totals t = terms_(j);
    for (std::size_t q = 0; q < N; ++q) sums_[q].remove(t[q]);
  }
  void replace(Index out, Index in) {
    const Totals a = terms_(out), b = terms_(in);
    for (std::size_t q = 0; q < N; ++q) sums_[q].replace(a[q], b[q]);
  }
  bool shift_std(double delta, double k) {
    static_assert(N == 2);
    std::array<double, 2> acc, magnitude, peak;
    for (std::size_t q = 0; q < 2; ++q) {
      if (!sums_[q].only_finite()) return false;
      acc[q] = sums_[q].acc();
      magnitude[q] = sums_[q].magnitude();
      peak[q] = sums_[q].peak();
    }
    if (!shift_std_sums(acc, magnitude, peak, delta, k)) return false;
    for (std::size_t q = 0; q < 2; ++q) {
      sums_[q].acc() = acc[q];
      sums_[q].magnitude() = magnitude[q];
      sums_[q].peak() = peak[q];
    }
    return true;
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
  Terms& terms() { return terms_; }

 private:
  Terms terms_;
  std::array<RunningSum, N> sums_{};
};

// The running sums of WindowSums for inputs whose terms are all finite: the same additions,
// subtractions, magnitudes and peaks, without the finiteness tests and counters (which stay
// zero without non-finite terms), and for two sums side by side in the lanes of one SSE2
// vector. Each lane computes exactly what the scalar RunningSum computes, so the totals and the
// fresh-sum decisions, and with them the results, are bit for bit those of WindowSums.
template <std::size_t N>
struct SumLanes {
  std::array<double, N> v{};
  static SumLanes of(const std::array<double, N>& t) { return {t}; }
  template <class F>
  friend SumLanes map2(const SumLanes& a, const SumLanes& b, F f) {
    SumLanes out;
    for (std::size_t q = 0; q < N; ++q) out.v[q] = f(a.v[q], b.v[q]);
    return out;
  }
  double operator[](std::size_t q) const { return v[q]; }
};

template <>
struct SumLanes<2> {
  typedef double Vec __attribute__((vector_size(16)));
  Vec v{};
  static SumLanes of(const std::array<double, 2>& t) { return {Vec{t[0], t[1]}}; }
  template <class F>
  friend SumLanes map2(const SumLanes& a, const SumLanes& b, F f) {
    return {f(a.v, b.v)};
  }
  double operator[](std::size_t q) const { return v[q]; }
};

template <std::size_t N, class Terms>
class FiniteWindowSums {
  using Lanes = SumLanes<N>;

 public:
  using Totals = std::array<double, N>;
  static constexpr bool kFiniteOnly = true;
  explicit FiniteWindowSums(Terms terms) : terms_(terms) {}
  // Whether the terms of rows [lo, hi) are all finite. A non-finite term makes the magnitude
  // non-finite the moment it is added, so needs_fresh_sum() is true at that very step and the
  // owner asks this before summing afresh.
  bool holds_only_finite(Index lo, Index hi) const {
    bool finite = true;
    for (Index j = lo; j < hi; ++j) {
      const std::array<double, N> t = terms_(j);
      for (std::size_t q = 0; q < N; ++q) finite &= std::isfinite(t[q]);
    }
    return finite;
  }
  void assign_state(const FiniteWindowSums& other) {
    if constexpr (std::is_copy_assignable_v<Terms>) terms_ = other.terms_;  // a reference row
    acc_ = other.acc_;
    magnitude_ = other.magnitude_;
    peak_ = other.peak_;
  }
  // Accumulator, held magnitude and peak of every sum.
  std::array<std::array<double, 3>, N> state() const {
    std::array<std::array<double, 3>, N> out;
    for (std::size_t q = 0; q < N; ++q) out[q] = {acc_[q], magnitude_[q], peak_[q]};
    return out;
  }
  void add(Index j) {
    const Lanes t = Lanes::of(terms_(j));
    acc_ = map2(acc_, t, [](auto a, auto b) { return a + b; });
    magnitude_ = map2(magnitude_, t, [](auto m, auto b) { return m + abs(b); });
    // std::max(peak, magnitude), lane by lane.
    peak_ = map2(peak_, magnitude_, [](auto p, auto m) { return p < m ? m : p; });
  }
  void remove(Index j) {
    const Lanes t = Lanes::of(terms_(j));
    acc_ = map2(acc_, t, [](auto a, auto b) { return a - b; });
    magnitude_ = map2(magnitude_, t, [](auto m, auto b) { return m - abs(b); });
  }
  // Row `out` leaves and row `in` enters: the accumulators take the difference of their terms,
  // so that a step adds one dependent addition to each chain instead of two (those chains bound
  // the sweep's speed). The rounding differs from remove() then add(), not its size.
  void replace(Index out, Index in) {
    const Lanes a = Lanes::of(terms_(out)), b = Lanes::of(terms_(in));
    acc_ = map2(acc_, map2(b, a, [](auto x, auto y) { return x - y; }),
                [](auto s, auto d) { return s + d; });
    magnitude_ = map2(magnitude_, map2(b, a, [](auto x, auto y) { return abs(x) - abs(y); }),
                      [](auto m, auto d) { return m + d; });
    peak_ = map2(peak_, magnitude_, [](auto p, auto m) { return p < m ? m : p; });
  }
  bool shift_std(double delta, double k) {
    static_assert(N == 2);
    std::array<double, 2> acc = first_n(acc_), magnitude = first_n(magnitude_),
                          peak = first_n(peak_);
    if (!shift_std_sums(acc, magnitude, peak, delta, k)) return false;
    acc_ = Lanes::of(acc);
    magnitude_ = Lanes::of(magnitude);
    peak_ = Lanes::of(peak);
    return true;
  }
  Totals totals() const { return first_n(acc_); }
  bool overflowed() const {
    for (std::size_t q = 0; q < N; ++q)
      if (!std::isfinite(acc_[q])) return true;
    return false;
  }
  bool needs_fresh_sum() const {
    constexpr double kMax = std::numeric_limits<double>::max();
    // Evaluated without branches: it is asked on every step and is almost never true.
#if defined(LUMORA_WINDOW_X86)
    if constexpr (N == 2) {
      const __m128d max = _mm_set1_pd(kMax);
      const __m128d m = magnitude_.v;
      const __m128d fine =
          _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(m, _mm_mul_pd(peak_.v, _mm_set1_pd(0x1p-16))),
                                _mm_cmple_pd(m, max)),
                     _mm_cmple_pd(abs(acc_.v), max));
      return _mm_movemask_pd(fine) != 3;
    }
#endif
    bool fine = true;
    for (std::size_t q = 0; q < N; ++q) {
      const double m = magnitude_[q];
      fine &= static_cast<int>(m >= peak_[q] * 0x1p-16) & static_cast<int>(m <= kMax) &
              static_cast<int>(std::fabs(acc_[q]) <= kMax);
    }
    return !fine;
  }
  void rebuild(Index lo, Index hi) {
    acc_ = magnitude_ = peak_ = Lanes{};
    for (Index j = lo; j < hi; ++j) add(j);
  }
  // needs_fresh_sum() over a run of steps without a fresh sum, asked once at its end: `poison`
  // stays zero while every accumulator and magnitude is finite (x - x is NaN for an infinity or
  // NaN, and a NaN stays in the sum), `lowest` is the smallest magnitude after a step. Peaks
  // only grow until the next fresh sum, so when the lowest magnitude reaches the final peak's
  // fraction, no step of the run needed one. Fewer operations per step than the test itself.
  struct StepRecord {
    Lanes poison{};
    Lanes lowest = Lanes::of(filled(kInf));
  };
  void record_step(StepRecord& r) const {
    const Lanes both = map2(acc_, magnitude_, [](auto a, auto m) { return a + m; });
    r.poison = map2(r.poison, map2(both, both, [](auto x, auto y) { return x - y; }),
                    [](auto p, auto d) { return p + d; });
    r.lowest = map2(r.lowest, magnitude_, [](auto l, auto m) { return m < l ? m : l; });
  }
  bool steps_needed_no_fresh_sum(const StepRecord& r) const {
    bool fine = true;
    for (std::size_t q = 0; q < N; ++q)
      fine &= static_cast<int>(r.poison[q] == 0.0) &
              static_cast<int>(r.lowest[q] >= peak_[q] * 0x1p-16);
    return fine;
  }
  Totals totals_without(Index j) const {
    const Lanes t = Lanes::of(terms_(j));
    return first_n(map2(acc_, t, [](auto a, auto b) { return a - b; }));
  }
  Terms& terms() { return terms_; }

 private:
  // |x| by clearing the sign bit, for a double or a pair of doubles.
  static double abs(double v) { return std::fabs(v); }
  static SumLanes<2>::Vec abs(SumLanes<2>::Vec v) {
    typedef std::uint64_t Bits __attribute__((vector_size(16)));
    Bits b;
    std::memcpy(&b, &v, sizeof b);
    b &= ~(std::uint64_t{1} << 63);
    std::memcpy(&v, &b, sizeof v);
    return v;
  }
  static std::array<double, N> filled(double v) {
    std::array<double, N> out;
    out.fill(v);
    return out;
  }
  static Totals first_n(const Lanes& v) {
    Totals out;
    for (std::size_t q = 0; q < N; ++q) out[q] = v[q];
    return out;
  }
  Terms terms_;
  Lanes acc_{};
  Lanes magnitude_{};
  Lanes peak_{};
};

// Rows per chunk of buffered totals: the sweep fills a chunk, then the statistic's formula runs
// over the whole chunk at once (vectorised where the formula allows), while the buffers are
// still in the first-level cache.
constexpr Index kChunk = 256;

// The window sums of a chunk of rows: totals[q][j] is sum q over the window of row first + j,
// k[j] the window's size (zero sums for an empty window).
template <std::size_t N>
struct ChunkTotals {
  std::array<std::array<double, kChunk>, N> totals;
  std::array<double, kChunk> k;
};

// Per-row terms of "std", "skew" and "trend_time", taken relative to the value (and time) of a
// reference row of the window. Running sums of raw terms cancel: on prices near 3000 with 0.01
// ticks Σx² − (Σx)²/k keeps only a few digits, and on nanosecond times Σt² − (Σt)²/k keeps
// almost none. Relative to a row of the window every term is of the size of the window's spread,
// and the statistics do not change under a shift, so the same formulas keep their digits. The
// sweep moves the reference to the newest row once the window has moved past the old one, and
// sums the window afresh (about one more addition per row) or, for "std", mostly re-anchors
// its sums in O(1).
//
// The terms also track where the run of equal values (and equal times) that ends at the newest
// row starts: a window inside such a run has no spread, and its sums are set to the exact zeros
// that rounding residues of departed rows would otherwise turn into a tiny positive variance.
enum class Spread { kStd, kSkew, kTrendTime };

template <Spread kKind, class Col>
struct ShiftedTerms {
  static constexpr bool kTimes = kKind == Spread::kTrendTime;
  // "std" re-anchors its two sums in place when the reference moves (shift_std_sums) and sums
  // the window afresh only at every 8th move, so that the roundings of the re-anchorings do not
  // pile up (with every 64th, a random walk kept ten times the error of fresh sums); skew and
  // trend_time sum it afresh at every move.
  static constexpr bool kShiftsInPlace = kKind == Spread::kStd;
  static constexpr unsigned kFreshEvery = 8;
  unsigned moves = 0;
  bool shifts_in_place() { return kShiftsInPlace && ++moves % kFreshEvery != 0; }
  Col t, x;
  Index reference = -1;  // none before the first window
  double t0 = 0.0, x0 = 0.0;
  Index noted = 1;             // rows whose runs are noted (row 0 starts a run)
  Index x_run = 0, t_run = 0;  // first row of the run of equal values (times) ending at noted - 1
  std::uint64_t x_bits = 0, t_bits = 0;  // those of row noted - 1, as bits()

  ShiftedTerms(Col times, Col values) : t(times), x(values) {
    if (x.size() > 0) x_bits = bits(x[0]);
    if (kTimes && t.size() > 0) t_bits = bits(t[0]);
    // A non-finite reference would spoil every term: until a finite one, the series' first.
    for (Index j = 0; j < x.size(); ++j) {
      if (std::isfinite(x[j])) {
        x0 = x[j];
        break;
      }
    }
    for (Index j = 0; kTimes && j < t.size(); ++j) {
      if (std::isfinite(t[j])) {
        t0 = t[j];
        break;
      }
    }
  }
  auto operator()(Index j) const {
    const double d = x[j] - x0;
    if constexpr (kKind == Spread::kStd) {
      return std::array<double, 2>{d, d * d};
    } else if constexpr (kKind == Spread::kSkew) {
      return std::array<double, 3>{d, d * d, d * d * d};
    } else {
      const double e = t[j] - t0;
      return std::array<double, 5>{e, e * e, d, d * d, e * d};
    }
  }
  // A non-finite value (time) leaves the previous reference value (time) in place. Returns how
  // far the reference value moved.
  double move_reference(Index j) {
    reference = j;
    const double before = x0;
    if (std::isfinite(x[j])) x0 = x[j];
    if (kTimes && std::isfinite(t[j])) t0 = t[j];
    return x0 - before;
  }
  // Equal neighbours are frequent on tick data and come in no pattern, so they are compared as
  // integers, without branches (-0 as +0; a NaN ends a run, or starts a run of the same NaN,
  // whose windows are NaN anyway).
  static std::uint64_t bits(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return (b << 1) == 0 ? 0 : b;
  }
  void note_runs(Index end) {
    for (; noted < end; ++noted) {
      const std::uint64_t xb = bits(x[noted]);
      x_run = xb == x_bits ? x_run : noted;
      x_bits = xb;
      if constexpr (kTimes) {
        const std::uint64_t tb = bits(t[noted]);
        t_run = tb == t_bits ? t_run : noted;
        t_bits = tb;
      }
    }
  }
  // Zeros the sums of the window [first, noted) where its values (times) are all equal.
  template <std::size_t N>
  void zero_flat(std::array<double, N>& s, Index first) const {
    const bool flat_x = x_run <= first;
    if constexpr (kTimes) {
      const bool flat_t = t_run <= first;
      for (std::size_t q : {0, 1}) s[q] = flat_t ? 0.0 : s[q];
      for (std::size_t q : {2, 3}) s[q] = flat_x ? 0.0 : s[q];
      s[4] = flat_t | flat_x ? 0.0 : s[4];
    } else {
      for (double& v : s) v = flat_x ? 0.0 : v;
    }
  }
};

// What a sweep with deferred fresh-sum tests records per chunk (see sweep_sums); an unused int
// for the other sweeps.
template <class Sums, bool kDeferred>
struct StepRecordOf {
  using type = int;
};
template <class Sums>
struct StepRecordOf<Sums, true> {
  using type = typename Sums::StepRecord;
};

// Sum-based statistics. The sums run over [i, end); without the current row its terms are taken
// back out. `formula(chunk, count, out)` turns the buffered sums of `count` rows into their
// values, written to out[0 .. count).
// Sweeps rows from `from` up to `stop` (n, or a chunk boundary, after which the state is handed
// back) with `sums` holding rows [lo, hi), and returns `stop` when done. With FiniteWindowSums
// it stops at the start of the chunk in which a non-finite term enters and returns that chunk's
// first row, with `sums`, `lo`, `hi` and `ends` as they were there, so that the owner continues
// from that row with WindowSums.
// With kDeferred (FiniteWindowSums only), whether a step needs a fresh sum is asked once per
// chunk (FiniteWindowSums::StepRecord); when one may have, the sweep stops in the same way at
// that chunk's first row, and the owner sweeps that chunk again asking at every step. The
// results are the same either way.
// With terms taken relative to a reference row (ShiftedTerms), the reference moves to the newest
// row whenever the window has moved past the old one, the sums are re-anchored there or summed
// afresh (ShiftedTerms::shifts_in_place), and the sums of a window whose values (or times) are
// all equal are set to the zeros they would hold without rounding.
template <std::size_t N, bool kIncludeCurrent, bool kDeferred = false, class Sums, class Ends,
          class Formula>
Index sweep_sums(Ends& ends_io, Formula formula, std::vector<double>& out, Sums& sums_io,
                 Index& lo_io, Index& hi_io, Index from, Index stop) {
  constexpr bool kShifted = requires(Sums& s) { s.terms().move_reference(Index{}); };
  // Local copies, so that the state stays in registers.
  Sums sums = sums_io;
  Ends ends = ends_io;
  Index lo = lo_io, hi = hi_io;
  ChunkTotals<N> chunk;
  const Index n = ends.size();
  for (Index first = from; first < stop; first += kChunk) {
    const Index count = std::min(kChunk, n - first);
    [[maybe_unused]] const Sums sums_at_start = sums;
    [[maybe_unused]] const Ends ends_at_start = ends;
    [[maybe_unused]] const Index lo_at_start = lo, hi_at_start = hi;
    [[maybe_unused]] auto restart_chunk = [&] {
      if constexpr (Sums::kFiniteOnly) sums_io.assign_state(sums_at_start);
      ends_io = ends_at_start;
      lo_io = lo_at_start;
      hi_io = hi_at_start;
      return first;
    };
    [[maybe_unused]] typename StepRecordOf<Sums, kDeferred>::type record{};
    for (Index j = 0; j < count; ++j) {
      const Index i = first + j;
      const Index end = ends.at(i);  // >= i, never moves back
      if constexpr (kShifted) {
        auto& terms = sums.terms();
        terms.note_runs(end);
        if (terms.reference < i && end > i) {
          const double delta = terms.move_reference(end - 1);  // the newest row stays the longest
          bool shifted = false;
          if constexpr (std::remove_reference_t<decltype(terms)>::kShiftsInPlace)
            shifted = terms.shifts_in_place() && hi > lo &&
                      sums.shift_std(delta, static_cast<double>(hi - lo));
          if (!shifted) {
            if constexpr (kDeferred) {
              // Summing afresh starts the peaks again: the steps so far are judged by theirs.
              if (!sums.steps_needed_no_fresh_sum(record)) return restart_chunk();
              record = {};
            }
            sums.rebuild(i, i);
            lo = hi = i;
          }
        }
      }
      // After the step of row i, lo is i: at row i only row i - 1 can leave.
      bool replaced = false;
      if constexpr (kShifted) {
        // The usual step, one row leaving and one entering, as one replacement.
        replaced = (hi > lo) & (hi < end) & (hi >= i);
        if (replaced) sums.replace(lo, hi++);
      }
      if ((hi > lo) & !replaced) sums.remove(lo);
      lo = i;
      if (hi < i) hi = i;
      while (hi < end) sums.add(hi++);
      // After an overflow of finite terms, or once the held terms are tiny next to terms that
      // have left, the window is summed afresh: neither the infinity nor the rounding errors of
      // those terms may outlive the rows that caused them.
      if constexpr (kDeferred) {
        sums.record_step(record);
      } else if (sums.needs_fresh_sum()) [[unlikely]] {
        if constexpr (Sums::kFiniteOnly) {
          if (!sums.holds_only_finite(lo, hi)) return restart_chunk();
        }
        sums.rebuild(lo, hi);
      }
      const Index held = end - i;
      std::array<double, N> totals{};
      if (held > 0) [[likely]] {
        if constexpr (kIncludeCurrent) {
          totals = sums.totals();
        } else if (!sums.overflowed()) [[likely]] {
          totals = sums.totals_without(i);
        } else {
          // Taking row i back out of an overflowed sum cannot bring it back into range.
          Sums rest(sums.terms());
          rest.rebuild(i + 1, end);
          totals = rest.totals();
        }
        if constexpr (kShifted) sums.terms().zero_flat(totals, kIncludeCurrent ? i : i + 1);
      }
      const auto u = static_cast<std::size_t>(j);
      for (std::size_t q = 0; q < N; ++q) chunk.totals[q][u] = totals[q];
      chunk.k[u] = static_cast<double>(kIncludeCurrent || held == 0 ? held : held - 1);
    }
    if constexpr (kDeferred) {
      if (!sums.steps_needed_no_fresh_sum(record)) [[unlikely]]
        return restart_chunk();
    }
    formula(chunk, count, out.data() + first);
  }
  if (stop < n) {  // FiniteWindowSums only
    if constexpr (Sums::kFiniteOnly) sums_io.assign_state(sums);
    ends_io = ends;
    lo_io = lo;
    hi_io = hi;
  }
  return stop;
}

// Sum-based statistics: the sweep runs with FiniteWindowSums while every term it meets is finite
// and continues with WindowSums from the chunk where a non-finite term enters.
template <std::size_t N, bool kIncludeCurrent, class Ends, class Terms, class Formula>
void sum_statistic(Ends ends, Terms terms, Formula formula, std::vector<double>& out) {
  FiniteWindowSums<N, Terms> finite(terms);
  Index lo = 0, hi = 0;
  const Index n = ends.size();
  // The spread statistics ask for fresh sums once per chunk (see sweep_sums); "mean" and "sum"
  // at every step.
  constexpr bool kDeferred = requires(Terms& t) { t.move_reference(Index{}); };
  Index at = 0;
  while (true) {
    at = sweep_sums<N, kIncludeCurrent, kDeferred>(ends, formula, out, finite, lo, hi, at, n);
    if (at == n) return;
    if constexpr (!kDeferred) break;
    // The chunk where a fresh sum may be due, again with the test at every step.
    const Index next = sweep_sums<N, kIncludeCurrent>(ends, formula, out, finite, lo, hi, at,
                                                      std::min(at + kChunk, n));
    if (next == at) break;  // a non-finite term enters there
    at = next;
  }
  WindowSums<N, Terms> general(finite.terms(), finite.state());
  sweep_sums<N, kIncludeCurrent>(ends, formula, out, general, lo, hi, at, n);
}

template <std::size_t N, class Ends, class Terms, class Formula>
void sum_statistic(Ends ends, bool include_current, Terms terms, Formula formula,
                   std::vector<double>& out) {
  if (include_current) {
    sum_statistic<N, true>(ends, terms, formula, out);
  } else {
    sum_statistic<N, false>(ends, terms, formula, out);
  }
}

// A per-row formula applied to every row of a chunk.
template <std::size_t N, class RowFormula>
auto per_row(RowFormula row) {
  return [row](const ChunkTotals<N>& c, Index count, double* out) {
    for (Index j = 0; j < count; ++j) {
      const auto u = static_cast<std::size_t>(j);
      std::array<double, N> totals;
      for (std::size_t q = 0; q < N; ++q) totals[q] = c.totals[q][u];
      out[j] = row(totals, c.k[u]);
    }
  };
}

// "std" and "mean" over a chunk:
//   std:  v = (k * s2 - s1 * s1) * (1 / (k * (k - 1))), sqrt(v) when k >= 2 and v > 0, else NaN
//   mean: s1 / k when k > 0, else NaN
// Division and square root share one slow unit, and they bound the formula stage: "std" divides
// only to form the reciprocal of k * (k - 1) (exact up to 2^26 rows), which the vector paths
// keep while the window sizes repeat. s1² <= k * s2, so the numerator keeps the digits of
// s2 - s1² / k. Where k * s2 leaves the double range the value comes from
// v = (s2 - (s1 / k) * s1) / (k - 1) instead (std_wide).
// On x86 with vector division and square root (4 lanes with AVX2, else 2): IEEE division and
// square root are correctly rounded in every lane, so each value equals the scalar formula's.
inline double std_wide(double s1, double s2, double k) {
  const double v = (s2 - (s1 / k) * s1) / (k - 1.0);
  return k >= 2.0 && v > 0.0 ? std::sqrt(v) : kNaN;
}
inline double std_value(double s1, double s2, double k) {
  const double ks2 = k * s2;  // s2 >= 0 up to rounding: only +inf or NaN leave the range
  if (!(ks2 <= std::numeric_limits<double>::max())) return std_wide(s1, s2, k);
  const double v = (ks2 - s1 * s1) * (1.0 / (k * (k - 1.0)));
  return k >= 2.0 && v > 0.0 ? std::sqrt(v) : kNaN;
}
inline double mean_value(double s1, double k) { return k > 0.0 ? s1 / k : kNaN; }

#if defined(LUMORA_WINDOW_X86)
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline V load_vec(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store_vec(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  V v;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = x;
  return v;
}

// Whether every lane is at most the largest double (false for +inf and NaN), as std_value asks.
template <class V>
[[gnu::always_inline]] inline bool in_range(V v) {
  bool fine = true;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l)
    fine &= v[l] <= std::numeric_limits<double>::max();
  return fine;
}

template <class V>
[[gnu::always_inline]] inline bool same_lanes(V a, V b) {
  bool same = true;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) same &= a[l] == b[l];
  return same;
}

template <class V, class Sqrt>
[[gnu::always_inline]] inline void std_chunk_body(const double* s1, const double* s2,
                                                  const double* k, Index count, double* out,
                                                  Sqrt vsqrt) {
  constexpr Index kLanes = sizeof(V) / sizeof(double);
  const V one = splat<V>(1.0), two = splat<V>(2.0), zero = splat<V>(0.0), nan = splat<V>(kNaN);
  V den = zero, inv = one / den;  // 1 / (k * (k - 1)) of the last lanes
  Index j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    const V a = load_vec<V>(s1 + j), b = load_vec<V>(s2 + j), kk = load_vec<V>(k + j);
    const V kb = kk * b;
    const V d = kk * (kk - one);
    if (!same_lanes(d, den)) {
      den = d;
      inv = one / d;
    }
    const V v = (kb - a * a) * inv;
    // Square roots of lanes that are not used are masked away (NaN for negative v).
    store_vec(out + j, ((kk >= two) & (v > zero)) ? vsqrt(v) : nan);
    if (!in_range(kb)) [[unlikely]]
      for (Index l = 0; l < kLanes; ++l) out[j + l] = std_value(s1[j + l], s2[j + l], k[j + l]);
  }
  for (; j < count; ++j) out[j] = std_value(s1[j], s2[j], k[j]);
}

template <class V>
[[gnu::always_inline]] inline void mean_chunk_body(const double* s1, const double* k, Index count,
                                                   double* out) {
  constexpr Index kLanes = sizeof(V) / sizeof(double);
  const V zero = splat<V>(0.0), nan = splat<V>(kNaN);
  Index j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    const V a = load_vec<V>(s1 + j), kk = load_vec<V>(k + j);
    store_vec(out + j, kk > zero ? a / kk : nan);
  }
  for (; j < count; ++j) out[j] = mean_value(s1[j], k[j]);
}

void std_chunk_sse2(const double* s1, const double* s2, const double* k, Index count, double* out) {
  std_chunk_body<Vec2>(s1, s2, k, count, out, [](Vec2 v) { return Vec2(_mm_sqrt_pd(__m128d(v))); });
}
void mean_chunk_sse2(const double* s1, const double* k, Index count, double* out) {
  mean_chunk_body<Vec2>(s1, k, count, out);
}
// Written out rather than through std_chunk_body: clang refuses to pass a 32-byte vector from a
// function built without AVX (the body) to one built with it (a square-root helper).
[[gnu::target("avx2")]] void std_chunk_avx2(const double* s1, const double* s2, const double* k,
                                            Index count, double* out) {
  constexpr Index kLanes = 4;
  const Vec4 one = {1.0, 1.0, 1.0, 1.0}, two = {2.0, 2.0, 2.0, 2.0}, zero = {0.0, 0.0, 0.0, 0.0},
             nan = {kNaN, kNaN, kNaN, kNaN};
  constexpr double kMax = std::numeric_limits<double>::max();
  const Vec4 max = {kMax, kMax, kMax, kMax};
  Vec4 den = zero, inv = one / den;  // 1 / (k * (k - 1)) of the last lanes
  Index j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Vec4 a, b, kk;
    std::memcpy(&a, s1 + j, sizeof a);
    std::memcpy(&b, s2 + j, sizeof b);
    std::memcpy(&kk, k + j, sizeof kk);
    const Vec4 kb = kk * b;
    const Vec4 d = kk * (kk - one);
    if (_mm256_movemask_pd(__m256d(d == den)) != 0xf) {
      den = d;
      inv = one / d;
    }
    const Vec4 v = (kb - a * a) * inv;
    // Square roots of lanes that are not used are masked away (NaN for negative v).
    const Vec4 r = ((kk >= two) & (v > zero)) ? Vec4(_mm256_sqrt_pd(__m256d(v))) : nan;
    std::memcpy(out + j, &r, sizeof r);
    if (_mm256_movemask_pd(__m256d(kb <= max)) != 0xf) [[unlikely]]
      for (Index l = 0; l < kLanes; ++l) out[j + l] = std_value(s1[j + l], s2[j + l], k[j + l]);
  }
  for (; j < count; ++j) out[j] = std_value(s1[j], s2[j], k[j]);
}
[[gnu::target("avx2")]] void mean_chunk_avx2(const double* s1, const double* k, Index count,
                                             double* out) {
  mean_chunk_body<Vec4>(s1, k, count, out);
}

#endif

void std_chunk(const ChunkTotals<2>& c, Index count, double* out) {
  const double *s1 = c.totals[0].data(), *s2 = c.totals[1].data(), *k = c.k.data();
#if defined(LUMORA_WINDOW_X86)
  if (platform::use_avx2()) return std_chunk_avx2(s1, s2, k, count, out);
  return std_chunk_sse2(s1, s2, k, count, out);
#else
  for (Index j = 0; j < count; ++j) out[j] = std_value(s1[j], s2[j], k[j]);
#endif
}

void mean_chunk(const ChunkTotals<1>& c, Index count, double* out) {
  const double *s1 = c.totals[0].data(), *k = c.k.data();
#if defined(LUMORA_WINDOW_X86)
  if (platform::use_avx2()) return mean_chunk_avx2(s1, k, count, out);
  return mean_chunk_sse2(s1, k, count, out);
#else
  for (Index j = 0; j < count; ++j) out[j] = mean_value(s1[j], k[j]);
#endif
}

// Largest (kMax) or smallest value of every window, with a monotonic queue of row indices.
template <bool kMax, class Col>
void extreme_statistic(Col x, WindowEnds<Col> ends, bool include_current,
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

// The tie rule of "rank": values within 1e-10 of each other, and equal infinities (whose
// difference is not a number).
inline bool near_value(double a, double v) { return a == v || std::fabs(a - v) < 1e-10; }

// Binary searches over ascending keys written for conditional moves instead of branches: the
// comparisons of a search in a window of random values are unpredictable. Each step halves the
// range [base, base + n] that holds the answer.
template <class Below>
std::size_t partition_point_cmov(const std::uint64_t* keys, std::size_t n, Below below) {
  if (n == 0) return 0;
  const std::uint64_t* base = keys;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = __builtin_expect_with_probability(below(base[half]), 1, 0.5) ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - keys) + (below(*base) ? 1 : 0);
}

// First position whose key is not below x (kAfter false) or is above x (kAfter true).
template <bool kAfter>
std::size_t search_keys(const std::uint64_t* keys, std::size_t n, std::uint64_t x) {
  return partition_point_cmov(keys, n, [x](std::uint64_t k) { return kAfter ? k <= x : k < x; });
}

// The window's keys as a sorted array, kept by binary-search insertion and removal: O(window)
// per step, with a small constant, for windows of up to a few thousand rows. The array sits in
// a buffer with room on both sides, so an insertion or removal moves the shorter part.
template <class Col>
class SortedWindow {
 public:
  SortedWindow(Col x, Index capacity) : x_(x) {
    const auto cap = static_cast<std::size_t>(std::max<Index>(capacity, 1));
    buffer_.resize(4 * cap + 2);
    first_ = last_ = buffer_.data() + 2 * cap + 1;
  }
  void add(Index j) {
    const std::uint64_t k = order_key(x_[j]);
    const std::size_t n = size_u();
    const std::size_t p = search_keys<true>(first_, n, k);
    if (p < n / 2) {
      if (first_ == buffer_.data()) recentre();
      std::memmove(first_ - 1, first_, p * sizeof(std::uint64_t));
      --first_;
    } else {
      if (last_ == buffer_.data() + buffer_.size()) recentre();
      std::memmove(first_ + p + 1, first_ + p, (n - p) * sizeof(std::uint64_t));
      ++last_;
    }
    first_[p] = k;
  }
  void remove(Index j) { remove_at(search_keys<false>(first_, size_u(), order_key(x_[j]))); }
  // Removes the key at position p.
  void remove_at(std::size_t p) {
    const std::size_t n = size_u();
    if (p < n / 2) {
      std::memmove(first_ + 1, first_, p * sizeof(std::uint64_t));
      ++first_;
    } else {
      std::memmove(first_ + p, first_ + p + 1, (n - p - 1) * sizeof(std::uint64_t));
      --last_;
    }
  }
  // Row `out` leaves (its key sits at position p_out) and row `in` enters: the keys between the
  // two places move by one, and the search for the new key does not wait for a removal.
  void replace_at(std::size_t p_out, Index in) {
    const std::uint64_t k = order_key(x_[in]);
    const std::size_t p_in = search_keys<true>(first_, size_u(), k);
    if (p_in > p_out) {
      std::memmove(first_ + p_out, first_ + p_out + 1, (p_in - 1 - p_out) * sizeof(std::uint64_t));
      first_[p_in - 1] = k;
    } else {
      std::memmove(first_ + p_in + 1, first_ + p_in, (p_out - p_in) * sizeof(std::uint64_t));
      first_[p_in] = k;
    }
  }
  void replace(Index out, Index in) {
    replace_at(search_keys<false>(first_, size_u(), order_key(x_[out])), in);
  }
  Index size() const { return static_cast<Index>(last_ - first_); }
  std::uint64_t key_at(Index p) const { return first_[p]; }

  // Positions of the rank rule for v = values[j] (row j held): pos is the last position whose
  // key is <= v's key; left .. right is the run of values within 1e-10 of v around pos (equal
  // infinities are one run; NaN is near nothing, so pos alone). In sorted order the near values
  // below v end the range [0, pos) and those above it start (pos, n), so each end of the run is
  // a partition point; most runs are pos alone, which the neighbours of pos tell at once.
  void rank_run(Index j, Index& left, Index& right, std::size_t& pos_out) const {
    const double v = x_[j];
    const std::uint64_t* keys = first_;
    const std::size_t n = size_u();
    const std::size_t pos = search_keys<true>(keys, n, order_key(v)) - 1;
    auto near = [v](std::uint64_t key) { return near_value(key_value(key), v); };
    std::size_t lo = pos, hi = pos + 1;
    if (pos > 0 && near(keys[pos - 1]))
      lo = partition_point_cmov(keys, pos, [&](std::uint64_t k) { return !near(k); });
    if (hi < n && near(keys[hi])) hi += partition_point_cmov(keys + hi, n - hi, near);
    left = static_cast<Index>(lo);
    right = static_cast<Index>(hi) - 1;
    pos_out = pos;
  }

 private:
  std::size_t size_u() const { return static_cast<std::size_t>(last_ - first_); }
  // Moves the keys to the middle of the buffer (the window never outgrows a quarter of it).
  void recentre() {
    const std::size_t n = size_u();
    std::uint64_t* target = buffer_.data() + (buffer_.size() - n) / 2;
    std::memmove(target, first_, n * sizeof(std::uint64_t));
    first_ = target;
    last_ = target + n;
  }
  Col x_;
  std::vector<std::uint64_t> buffer_;
  std::uint64_t* first_;  // the sorted keys are [first_, last_)
  std::uint64_t* last_;
};

// Every row's place among the distinct values of the whole series, in key order: windows then
// become sets of small integers, and their order statistics come from counts over those places.
struct GlobalRanks {
  std::vector<std::uint32_t> of_row;  // index of each row's key in `keys`
  std::vector<std::uint64_t> keys;    // the distinct keys, ascending
};

// Sorts the rows' keys with a least-significant-digit radix sort (byte digits; digits that are
// the same in every key are skipped), carrying the row numbers along.
template <class Col>
GlobalRanks rank_globally(Col x) {
  const auto n = static_cast<std::size_t>(x.size());
  GlobalRanks g;
  g.of_row.resize(n);
  struct Item {
    std::uint64_t key;
    std::uint64_t row;
  };
  std::vector<Item> items(n), scratch(n);
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t k = order_key(x[static_cast<Index>(r)]);
    items[r] = Item{k, r};
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
  }
  Item* src = items.data();
  Item* dst = scratch.data();
  for (int d = 0; d < 8; ++d) {
    std::array<std::uint32_t, 256>& c = counts[d];
    if (c[(src[0].key >> (8 * d)) & 0xff] == n) continue;  // the same digit in every key
    std::uint32_t offset = 0;
    for (std::uint32_t& slot : c) {
      const std::uint32_t count = slot;
      slot = offset;
      offset += count;
    }
    for (std::size_t r = 0; r < n; ++r) {
      const Item it = src[r];
      dst[c[(it.key >> (8 * d)) & 0xff]++] = it;
    }
    std::swap(src, dst);
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (r == 0 || src[r].key != src[r - 1].key) g.keys.push_back(src[r].key);
    g.of_row[src[r].row] = static_cast<std::uint32_t>(g.keys.size() - 1);
  }
  return g;
}

// Counts of window rows per global rank (a Fenwick tree): adding or removing a row, the number
// of rows below a rank and the rank at a position of the sorted window each take O(log m) steps.
class RankCounts {
 public:
  explicit RankCounts(std::size_t m) : tree_(m + 1, 0) {
    while (top_ * 2 <= m) top_ *= 2;
  }
  void add(std::uint32_t rank, std::int32_t delta) {
    for (std::size_t i = std::size_t{rank} + 1; i < tree_.size(); i += i & (~i + 1))
      tree_[i] += delta;
  }
  // Rows whose rank is below `rank`.
  Index count_below(std::size_t rank) const {
    Index total = 0;
    for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) total += tree_[i];
    return total;
  }
  // The rank at 0-based position t of the sorted window (t below the number of rows).
  std::uint32_t select(Index t) const {
    std::size_t pos = 0;  // ranks below pos hold at most t rows
    for (std::size_t step = top_; step > 0; step >>= 1) {
      const std::size_t next = pos + step;
      const bool skip = next < tree_.size() && tree_[next] <= t;
      t -= skip ? tree_[next] : 0;
      pos = skip ? next : pos;
    }
    return static_cast<std::uint32_t>(pos);
  }

 private:
  std::vector<std::int32_t> tree_;  // 1-based: tree_[i] covers ranks [i - lowbit(i), i)
  std::size_t top_ = 1;
};

// The window as counts over global ranks: O(log n) per step for windows of any size. It holds
// the same multiset of keys as the sorted array, so position p of that array is select(p).
class RankedWindow {
 public:
  explicit RankedWindow(const GlobalRanks& g) : g_(g), counts_(g.keys.size()) {}
  void add(Index j) {
    counts_.add(g_.of_row[static_cast<std::size_t>(j)], 1);
    ++size_;
  }
  void remove(Index j) {
    counts_.add(g_.of_row[static_cast<std::size_t>(j)], -1);
    --size_;
  }
  void replace(Index out, Index in) {
    remove(out);
    add(in);
  }
  Index size() const { return size_; }
  std::uint64_t key_at(Index p) const { return g_.keys[counts_.select(p)]; }

  // The same positions as SortedWindow::rank_run, from counts: values near v form one run of
  // global ranks [near_lo, near_hi] around v's rank (see rank_statistic).
  void rank_run(Index j, const std::vector<std::uint32_t>& near_lo,
                const std::vector<std::uint32_t>& near_hi, Index& left, Index& right) const {
    const std::uint32_t d = g_.of_row[static_cast<std::size_t>(j)];
    if (near_lo[d] > near_hi[d]) {  // NaN
      left = right = counts_.count_below(std::size_t{d} + 1) - 1;
    } else {
      left = counts_.count_below(near_lo[d]);
      right = counts_.count_below(std::size_t{near_hi[d]} + 1) - 1;
    }
  }

 private:
  const GlobalRanks& g_;
  RankCounts counts_;
  Index size_ = 0;
};

// Windows of at most this many rows keep a sorted array; larger ones counts over global ranks,
// whose 32-bit ranks and counts serve series of up to 2^31 - 1 rows (longer ones, far beyond any
// real use, keep the sorted array whatever their windows).
constexpr Index kSortedWindowLimit = 2048;
constexpr Index kMaxRankedRows = 0x7fffffff;

template <class Col>
bool keeps_sorted_array(Col x, Index largest) {
  return largest <= kSortedWindowLimit || x.size() > kMaxRankedRows;
}

// The most rows any window [first(i), end(i)) holds, from a copy of the window ends.
template <class Col>
Index largest_window(WindowEnds<Col> ends, Index offset) {
  Index largest = 0;
  for (Index i = 0; i < ends.size(); ++i) largest = std::max(largest, ends.at(i) - i - offset);
  return largest;
}

template <class Window>
double window_median(const Window& w) {
  const Index k = w.size();
  if (k == 0) return kNaN;
  if (k % 2 == 1) return key_value(w.key_at(k / 2));
  return (key_value(w.key_at(k / 2 - 1)) + key_value(w.key_at(k / 2))) / 2.0;
}

// slide() for the ordered windows: the usual step, one row leaving and one entering, is a
// single replacement.
template <class Window>
void slide_ordered(Window& w, Index& lo, Index& hi, Index s, Index e) {
  if ((lo + 1 == s) & (hi >= s) & (e == hi + 1)) {
    w.replace(lo, hi);
    lo = s;
    hi = e;
  } else {
    slide(w, lo, hi, s, e);
  }
}

template <class Col, class Window>
void median_sweep(WindowEnds<Col> ends, bool include_current, Window& window,
                  std::vector<double>& out) {
  Index lo = 0, hi = 0;
  for (Index i = 0; i < ends.size(); ++i) {
    const Index s = include_current ? i : i + 1;
    slide_ordered(window, lo, hi, s, std::max(ends.at(i), s));
    out[static_cast<std::size_t>(i)] = window_median(window);
  }
}

template <class Col>
void median_statistic(Col x, WindowEnds<Col> ends, bool include_current, std::vector<double>& out) {
  const Index largest = largest_window(ends, include_current ? 0 : 1);
  if (keeps_sorted_array(x, largest)) {
    SortedWindow<Col> window(x, largest);
    median_sweep(ends, include_current, window, out);
  } else {
    const GlobalRanks g = rank_globally(x);
    RankedWindow window(g);
    median_sweep(ends, include_current, window, out);
  }
}

// Rank of each row within its window [i, end): the mean of the run positions left and right
// (rank_run) over k - 1, for k >= 2.
template <class Col, class RankRun>
void rank_sweep(WindowEnds<Col> ends, RankRun& window, std::vector<double>& out,
                const std::vector<std::uint32_t>* near_lo = nullptr,
                const std::vector<std::uint32_t>* near_hi = nullptr) {
  Index lo = 0, hi = 0;
  constexpr bool kSorted = !std::is_same_v<RankRun, RankedWindow>;
  // In the sorted array, the position pos found for row i holds row i's key: where row i
  // leaves at the next step (with equal keys, any of their positions will do).
  std::size_t leaving_at = 0;
  bool leaving_known = false;
  for (Index i = 0; i < ends.size(); ++i) {
    const Index end = ends.at(i);
    if constexpr (kSorted) {
      if (leaving_known & (lo + 1 == i) & (hi >= i) & (end == hi + 1)) {
        window.replace_at(leaving_at, hi);
        lo = i;
        hi = end;
      } else {
        slide(window, lo, hi, i, end);
      }
      leaving_known = false;
    } else {
      slide_ordered(window, lo, hi, i, end);
    }
    const Index k = end - i;
    if (k < 2) continue;
    Index left, right;
    if constexpr (kSorted) {
      std::size_t pos;
      window.rank_run(i, left, right, pos);
      leaving_at = pos;
      leaving_known = true;
    } else {
      window.rank_run(i, *near_lo, *near_hi, left, right);
    }
    const double r = (static_cast<double>(left) + static_cast<double>(right)) / 2.0;
    out[static_cast<std::size_t>(i)] = r / static_cast<double>(k - 1);
  }
}

template <class Col>
void rank_statistic(Col x, WindowEnds<Col> ends, std::vector<double>& out) {
  const Index largest = largest_window(ends, 0);
  if (keeps_sorted_array(x, largest)) {
    SortedWindow<Col> window(x, largest);
    rank_sweep(ends, window, out);
    return;
  }
  const GlobalRanks g = rank_globally(x);
  const std::size_t m = g.keys.size();
  // near_lo[d] .. near_hi[d]: the global ranks whose values are within 1e-10 of the value of
  // rank d. In sorted order the values near v are one run around v; as v grows both ends of
  // the run only move forward. An infinity is near itself alone; NaN is near nothing (an empty
  // run, lo > hi).
  std::vector<std::uint32_t> near_lo(m, 1), near_hi(m, 0);
  std::size_t lo = 0, hi = 0;
  for (std::size_t d = 0; d < m; ++d) {
    const double v = key_value(g.keys[d]);
    auto near = [&](std::size_t e) { return near_value(key_value(g.keys[e]), v); };
    if (!near(d)) continue;
    while (lo < d && !near(lo)) ++lo;
    if (hi < d) hi = d;
    while (hi + 1 < m && near(hi + 1)) ++hi;
    near_lo[d] = static_cast<std::uint32_t>(lo);
    near_hi[d] = static_cast<std::uint32_t>(hi);
  }
  RankedWindow window(g);
  rank_sweep(ends, window, out, &near_lo, &near_hi);
}

// Correlation of each window's values with 1 … k, summed afresh per window.
template <class Col>
void trend_oneton_statistic(Col x, WindowEnds<Col> ends, std::vector<double>& out) {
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

namespace {

template <class Col>
void compute_window_stat(Col t, Col x, double window, WindowStat stat, bool include_current,
                         std::vector<double>& out) {
  const Index n = t.size();
  WindowEnds<Col> ends(t, window, stat == WindowStat::kSkew);

  auto value_terms = [x](Index j) { return std::array<double, 1>{x[j]}; };

  switch (stat) {
    case WindowStat::kMean:
      sum_statistic<1>(ends, include_current, value_terms, mean_chunk, out);
      break;
    case WindowStat::kSum:
      sum_statistic<1>(ends, include_current, value_terms,
                       per_row<1>([](const std::array<double, 1>& s, double) { return s[0]; }),
                       out);
      break;
    case WindowStat::kCount:
      for (Index i = 0; i < n; ++i) {
        const Index held = ends.at(i) - i;
        const Index k = include_current ? held : std::max<Index>(held - 1, 0);
        out[static_cast<std::size_t>(i)] = static_cast<double>(k);
      }
      break;
    case WindowStat::kStd:
      sum_statistic<2>(ends, include_current, ShiftedTerms<Spread::kStd, Col>(t, x), std_chunk,
                       out);
      break;
    case WindowStat::kSkew:
      sum_statistic<3>(ends, include_current, ShiftedTerms<Spread::kSkew, Col>(t, x),
                       per_row<3>([](const std::array<double, 3>& s, double k) {
                         if (k < 3) return kNaN;
                         const double sx = s[0], sxx = s[1], sxxx = s[2];
                         const double m = sx / k;
                         const double s2 = (sxx - 2.0 * m * sx + m * m * k) / k;
                         if (!(s2 > 0.0)) return kNaN;
                         const double sd = std::sqrt(s2);
                         const double third =
                             (3.0 * m * m * sx + sxxx - 3.0 * m * sxx) - k * m * m * m;
                         return third / k / (sd * sd * sd);
                       }),
                       out);
      break;
    case WindowStat::kTrendTime:
      sum_statistic<5>(ends, include_current, ShiftedTerms<Spread::kTrendTime, Col>(t, x),
                       per_row<5>([](const std::array<double, 5>& s, double k) {
                         if (k < 2) return kNaN;
                         const double st = s[0], stt = s[1], sx = s[2], sxx = s[3], stx = s[4];
                         const double num = stx - st * sx / k;
                         const double var_t = stt - st * st / k;
                         const double var_x = sxx - sx * sx / k;
                         if (!(var_t > 0.0 && var_x > 0.0)) return kNaN;
                         // Rounding can carry a perfect correlation an ulp or two past 1.
                         return std::clamp(num / (std::sqrt(var_t) * std::sqrt(var_x)), -1.0, 1.0);
                       }),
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
}

}  // namespace

std::vector<double> rolling_window_stat(VectorView<const double> times,
                                        VectorView<const double> values, double window,
                                        WindowStat stat, bool include_current) {
  check_same_length(times, values, "values");
  const Index n = times.size();
  std::vector<double> out(static_cast<std::size_t>(n), kNaN);
  if (n == 0) return out;
  if (times.contiguous() && values.contiguous()) {
    compute_window_stat(DenseColumn{times.data(), n}, DenseColumn{values.data(), n}, window, stat,
                        include_current, out);
  } else {
    compute_window_stat(times, values, window, stat, include_current, out);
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
