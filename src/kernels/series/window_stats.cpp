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

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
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
      fine &= (m >= peak_[q] * 0x1p-16) & (m <= kMax) & (std::fabs(acc_[q]) <= kMax);
    }
    return !fine;
  }
  void rebuild(Index lo, Index hi) {
    acc_ = magnitude_ = peak_ = Lanes{};
    for (Index j = lo; j < hi; ++j) add(j);
  }
  Totals totals_without(Index j) const {
    const Lanes t = Lanes::of(terms_(j));
    return first_n(map2(acc_, t, [](auto a, auto b) { return a - b; }));
  }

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

// Sum-based statistics. The sums run over [i, end); without the current row its terms are taken
// back out. `formula(chunk, count, out)` turns the buffered sums of `count` rows into their
// values, written to out[0 .. count).
// Sweeps rows from `from` on with `sums` holding rows [lo, hi). Returns n when done. With
// FiniteWindowSums it stops at the start of the chunk in which a non-finite term enters and
// returns that chunk's first row, with `sums`, `lo`, `hi` and `ends` as they were there, so that
// the owner continues from that row with WindowSums.
template <std::size_t N, bool kIncludeCurrent, class Sums, class Ends, class Terms, class Formula>
Index sweep_sums(Ends& ends_io, Terms terms, Formula formula, std::vector<double>& out,
                 Sums& sums_io, Index& lo_io, Index& hi_io, Index from) {
  // Local copies, so that the state stays in registers.
  Sums sums = sums_io;
  Ends ends = ends_io;
  Index lo = lo_io, hi = hi_io;
  ChunkTotals<N> chunk;
  const Index n = ends.size();
  for (Index first = from; first < n; first += kChunk) {
    const Index count = std::min(kChunk, n - first);
    [[maybe_unused]] const Sums sums_at_start = sums;
    [[maybe_unused]] const Ends ends_at_start = ends;
    [[maybe_unused]] const Index lo_at_start = lo, hi_at_start = hi;
    for (Index j = 0; j < count; ++j) {
      const Index i = first + j;
      const Index end = ends.at(i);  // >= i, never moves back
      // After the step of row i, lo is i: at row i only row i - 1 can leave.
      if (hi > lo) sums.remove(lo);
      lo = i;
      if (hi < i) hi = i;
      while (hi < end) sums.add(hi++);
      // After an overflow of finite terms, or once the held terms are tiny next to terms that
      // have left, the window is summed afresh: neither the infinity nor the rounding errors of
      // those terms may outlive the rows that caused them.
      if (sums.needs_fresh_sum()) [[unlikely]] {
        if constexpr (Sums::kFiniteOnly) {
          if (!sums.holds_only_finite(lo, hi)) {
            sums_io.assign_state(sums_at_start);
            ends_io = ends_at_start;
            lo_io = lo_at_start;
            hi_io = hi_at_start;
            return first;
          }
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
          Sums rest(terms);
          rest.rebuild(i + 1, end);
          totals = rest.totals();
        }
      }
      const auto u = static_cast<std::size_t>(j);
      for (std::size_t q = 0; q < N; ++q) chunk.totals[q][u] = totals[q];
      chunk.k[u] = static_cast<double>(kIncludeCurrent || held == 0 ? held : held - 1);
    }
    formula(chunk, count, out.data() + first);
  }
  return n;  // nothing continues after the last row, so the state is not handed back
}

// Sum-based statistics: the sweep runs with FiniteWindowSums while every term it meets is finite
// and continues with WindowSums from the chunk where a non-finite term enters.
template <std::size_t N, bool kIncludeCurrent, class Ends, class Terms, class Formula>
void sum_statistic(Ends ends, Terms terms, Formula formula, std::vector<double>& out) {
  FiniteWindowSums<N, Terms> finite(terms);
  Index lo = 0, hi = 0;
  const Index stop = sweep_sums<N, kIncludeCurrent>(ends, terms, formula, out, finite, lo, hi, 0);
  if (stop == ends.size()) return;
  WindowSums<N, Terms> general(terms, finite.state());
  sweep_sums<N, kIncludeCurrent>(ends, terms, formula, out, general, lo, hi, stop);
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
//   std:  v = (s2 - (s1 / k) * s1) / (k - 1), sqrt(v) when k >= 2 and v > 0, else NaN
//   mean: s1 / k when k > 0, else NaN
// On x86 with vector division and square root (4 lanes with AVX2, else 2): IEEE division and
// square root are correctly rounded in every lane, so each value equals the scalar formula's.
inline double std_value(double s1, double s2, double k) {
  const double v = (s2 - (s1 / k) * s1) / (k - 1.0);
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

template <class V, class Sqrt>
[[gnu::always_inline]] inline void std_chunk_body(const double* s1, const double* s2,
                                                  const double* k, Index count, double* out,
                                                  Sqrt vsqrt) {
  constexpr Index kLanes = sizeof(V) / sizeof(double);
  const V one = splat<V>(1.0), two = splat<V>(2.0), zero = splat<V>(0.0), nan = splat<V>(kNaN);
  Index j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    const V a = load_vec<V>(s1 + j), b = load_vec<V>(s2 + j), kk = load_vec<V>(k + j);
    const V v = (b - (a / kk) * a) / (kk - one);
    // Square roots of lanes that are not used are masked away (NaN for negative v).
    store_vec(out + j, (kk >= two) & (v > zero) ? vsqrt(v) : nan);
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
  std_chunk_body<Vec2>(s1, s2, k, count, out, [](Vec2 v) { return __builtin_ia32_sqrtpd(v); });
}
void mean_chunk_sse2(const double* s1, const double* k, Index count, double* out) {
  mean_chunk_body<Vec2>(s1, k, count, out);
}
[[gnu::target("avx2")]] void std_chunk_avx2(const double* s1, const double* s2, const double* k,
                                            Index count, double* out) {
  std_chunk_body<Vec4>(s1, s2, k, count, out, [](Vec4 v) __attribute__((target("avx2"))) {
    return __builtin_ia32_sqrtpd256(v);
  });
}
[[gnu::target("avx2")]] void mean_chunk_avx2(const double* s1, const double* k, Index count,
                                             double* out) {
  mean_chunk_body<Vec4>(s1, k, count, out);
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

void std_chunk(const ChunkTotals<2>& c, Index count, double* out) {
  const double *s1 = c.totals[0].data(), *s2 = c.totals[1].data(), *k = c.k.data();
#if defined(LUMORA_WINDOW_X86)
  if (has_avx2()) return std_chunk_avx2(s1, s2, k, count, out);
  return std_chunk_sse2(s1, s2, k, count, out);
#else
  for (Index j = 0; j < count; ++j) out[j] = std_value(s1[j], s2[j], k[j]);
#endif
}

void mean_chunk(const ChunkTotals<1>& c, Index count, double* out) {
  const double *s1 = c.totals[0].data(), *k = c.k.data();
#if defined(LUMORA_WINDOW_X86)
  if (has_avx2()) return mean_chunk_avx2(s1, k, count, out);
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

// The window's values as a sorted array, kept by binary-search insertion and removal.
template <class Col>
class SortedWindow {
 public:
  explicit SortedWindow(Col x) : x_(x) {}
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
  Col x_;
  std::vector<std::uint64_t> keys_;
};

template <class Col>
void median_statistic(Col x, WindowEnds<Col> ends, bool include_current, std::vector<double>& out) {
  SortedWindow<Col> window(x);
  Index lo = 0, hi = 0;
  for (Index i = 0; i < x.size(); ++i) {
    const Index s = include_current ? i : i + 1;
    slide(window, lo, hi, s, std::max(ends.at(i), s));
    out[static_cast<std::size_t>(i)] = window.median();
  }
}

template <class Col>
void rank_statistic(Col x, WindowEnds<Col> ends, std::vector<double>& out) {
  SortedWindow<Col> window(x);
  Index lo = 0, hi = 0;
  for (Index i = 0; i < x.size(); ++i) {
    slide(window, lo, hi, i, ends.at(i));
    if (window.size() >= 2) out[static_cast<std::size_t>(i)] = window.rank(x[i]);
  }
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
  auto square_terms = [x](Index j) {
    const double v = x[j];
    return std::array<double, 2>{v, v * v};
  };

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
      sum_statistic<2>(ends, include_current, square_terms, std_chunk, out);
      break;
    case WindowStat::kSkew:
      sum_statistic<3>(
          ends, include_current,
          [x](Index j) {
            const double v = x[j];
            return std::array<double, 3>{v, v * v, v * v * v};
          },
          per_row<3>([](const std::array<double, 3>& s, double k) {
            if (k < 3) return kNaN;
            const double sx = s[0], sxx = s[1], sxxx = s[2];
            const double m = sx / k;
            const double s2 = (sxx - 2.0 * m * sx + m * m * k) / k;
            if (!(s2 > 0.0)) return kNaN;
            const double sd = std::sqrt(s2);
            const double third = (3.0 * m * m * sx + sxxx - 3.0 * m * sxx) - k * m * m * m;
            return third / k / (sd * sd * sd);
          }),
          out);
      break;
    case WindowStat::kTrendTime:
      sum_statistic<5>(
          ends, include_current,
          [x, t](Index j) {
            const double v = x[j], tj = t[j];
            return std::array<double, 5>{tj, tj * tj, v, v * v, tj * v};
          },
          per_row<5>([](const std::array<double, 5>& s, double k) {
            if (k < 2) return kNaN;
            const double st = s[0], stt = s[1], sx = s[2], sxx = s[3], stx = s[4];
            const double num = stx - st * sx / k;
            const double var_t = stt - st * st / k;
            const double var_x = sxx - sx * sx / k;
            if (!(var_t > 0.0 && var_x > 0.0)) return kNaN;
            return num / (std::sqrt(var_t) * std::sqrt(var_x));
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
