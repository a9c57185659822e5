// Trend measures over series, rows and columns.
#include "trend.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/common/errors.hpp"
#include "kernels/common/platform.hpp"

// The vectors of the block sums never cross a call boundary (their helpers are inlined), so the
// note that returning them without AVX changes the calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumora::series {
namespace {

// Non-finite means the exponent bits are all ones (NaN or +/-inf).
inline bool is_finite_bits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

// The per-series rule: two passes over the finite (value, position) pairs in order, reading
// the view in place (the sums run left to right over the pairs, as with a copied buffer).
template <class At>
double correlate_finite(std::ptrdiff_t n, At at) {
  double sum_v = 0.0, sum_p = 0.0;
  std::ptrdiff_t m = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double v = at(i);
    if (!is_finite_bits(v)) continue;
    sum_v += v;
    sum_p += static_cast<double>(i + 1);
    ++m;
  }
  if (m < 2) return 0.0;
  const double mean_v = sum_v / static_cast<double>(m);
  const double mean_p = sum_p / static_cast<double>(m);
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double v = at(i);
    if (!is_finite_bits(v)) continue;
    const double dv = v - mean_v;
    const double dp = static_cast<double>(i + 1) - mean_p;
    sxy += dv * dp;
    sxx += dv * dv;
    syy += dp * dp;
  }
  if (sxx == 0.0 || syy == 0.0) return 0.0;
  return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

double correlate_view(VectorView<const double> values) {
  if (values.contiguous()) {
    const double* x = values.data();
    return correlate_finite(values.size(), [x](std::ptrdiff_t i) { return x[i]; });
  }
  return correlate_finite(values.size(), [&values](std::ptrdiff_t i) { return values[i]; });
}

constexpr int kBlock = 16;

// Sum of the 16 values of one block as a pairwise tree (8 + 4 + 2 + 1 additions), written so
// that the compiler keeps the halves in vector registers.
inline double block_total(const double (&v)[kBlock]) {
  double h8[8], h4[4];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) h8[j] = v[j] + v[j + 8];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) h4[j] = h8[j] + h8[j + 4];
  return (h4[0] + h4[2]) + (h4[1] + h4[3]);
}

// Raw sums S = sum x, Q = sum x^2, P = sum i*x. Each block of 16 elements is summed on its own
// and the block total is then added to the running sums, block after block; the tail after the
// last full block is added one element at a time. Only the grouping inside a block is free, so
// no partial sum ever straddles two blocks.
template <class At>
void raw_sums(std::ptrdiff_t n, At at, double& s_out, double& q_out, double& p_out) {
  double S = 0.0, Q = 0.0, P = 0.0;
  const std::ptrdiff_t full = n - n % kBlock;
  // 1-based positions of the current block; whole numbers, so stepping by 16 stays exact.
  double pos[kBlock];
  for (int j = 0; j < kBlock; ++j) pos[j] = static_cast<double>(j + 1);
  for (std::ptrdiff_t b = 0; b < full; b += kBlock) {
    double s[kBlock], q[kBlock], p[kBlock];
#pragma GCC unroll 16
    for (int j = 0; j < kBlock; ++j) {
      const double x = at(b + j);
      s[j] = x;
      q[j] = x * x;
      p[j] = pos[j] * x;
      pos[j] += static_cast<double>(kBlock);
    }
    S += block_total(s);
    Q += block_total(q);
    P += block_total(p);
  }
  for (std::ptrdiff_t i = full; i < n; ++i) {
    const double x = at(i);
    S += x;
    Q += x * x;
    P += static_cast<double>(i + 1) * x;
  }
  s_out = S;
  q_out = Q;
  p_out = P;
}

// The same block sums over a contiguous array, written with 4-wide vectors so that the whole
// block stays in registers: lanes j of the vectors hold elements j, 4 + j, 8 + j and 12 + j,
// and the additions form exactly the tree of block_total (elements j and 8 + j first, then
// the halves, then the pairs), so the bits equal the generic loop's. The baseline build runs
// each vector as two SSE2 halves; processors with AVX2 get the 32-byte build below.
typedef double Vec4 __attribute__((vector_size(32)));
constexpr std::uintptr_t kPrefetchBytes = 1024;
typedef double Vec2 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Vec4 load4(const double* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void contiguous_blocks_body(const double* x, std::ptrdiff_t blocks,
                                                          double& s_io, double& q_io,
                                                          double& p_io) {
  // The running sums S and Q sit in lanes 0 and 2 of one vector, P in lane 0 of another; each
  // lane adds its block totals in block order, exactly as a scalar running sum would.
  Vec4 sq = {s_io, 0.0, q_io, 0.0};
  Vec2 pp = {p_io, 0.0};
  Vec4 pos0 = {1.0, 2.0, 3.0, 4.0};
  const Vec4 step = {16.0, 16.0, 16.0, 16.0};
  const Vec4 four = {4.0, 4.0, 4.0, 4.0};
  for (std::ptrdiff_t b = 0; b < blocks; ++b, x += kBlock) {
    // The two cache lines of the block 1 KiB ahead are requested now: the hardware prefetcher
    // alone leaves the loop waiting on memory part of the time. (The address is formed as an
    // integer, as it may lie past the end of the array; a prefetch never faults.)
    const auto ahead = reinterpret_cast<std::uintptr_t>(x) + kPrefetchBytes;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
    const Vec4 x0 = load4(x), x1 = load4(x + 4), x2 = load4(x + 8), x3 = load4(x + 12);
    const Vec4 pos1 = pos0 + four, pos2 = pos1 + four, pos3 = pos2 + four;
    // Level 1 pairs element j with element j + 8 (vectors 0 and 2, 1 and 3), level 2 the
    // halves (lanes j of the two level-1 sums).
    const Vec4 s = (x0 + x2) + (x1 + x3);
    const Vec4 q = (x0 * x0 + x2 * x2) + (x1 * x1 + x3 * x3);
    const Vec4 p = (pos0 * x0 + pos2 * x2) + (pos1 * x1 + pos3 * x3);
    // Levels 3 and 4: (h[0] + h[2]) + (h[1] + h[3]) of each vector h.
    const Vec4 sq3 =
        __builtin_shufflevector(s, q, 0, 1, 4, 5) + __builtin_shufflevector(s, q, 2, 3, 6, 7);
    sq += sq3 + __builtin_shufflevector(sq3, sq3, 1, 0, 3, 2);
    const Vec2 p3 = __builtin_shufflevector(p, p, 0, 1) + __builtin_shufflevector(p, p, 2, 3);
    pp += p3 + __builtin_shufflevector(p3, p3, 1, 0);
    pos0 += step;
  }
  s_io = sq[0];
  q_io = sq[2];
  p_io = pp[0];
}

void contiguous_blocks_baseline(const double* x, std::ptrdiff_t blocks, double& s, double& q,
                                double& p) {
  contiguous_blocks_body(x, blocks, s, q, p);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void contiguous_blocks_avx2(const double* x, std::ptrdiff_t blocks,
                                                    double& s, double& q, double& p) {
  contiguous_blocks_body(x, blocks, s, q, p);
}

#endif

void contiguous_raw_sums(const double* x, std::ptrdiff_t n, double& s_out, double& q_out,
                         double& p_out) {
  double S = 0.0, Q = 0.0, P = 0.0;
  const std::ptrdiff_t blocks = n / kBlock;
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::use_avx2()) {
    contiguous_blocks_avx2(x, blocks, S, Q, P);
  } else {
    contiguous_blocks_baseline(x, blocks, S, Q, P);
  }
#else
  contiguous_blocks_baseline(x, blocks, S, Q, P);
#endif
  for (std::ptrdiff_t i = blocks * kBlock; i < n; ++i) {
    S += x[i];
    Q += x[i] * x[i];
    P += static_cast<double>(i + 1) * x[i];
  }
  s_out = S;
  q_out = Q;
  p_out = P;
}

}  // namespace

double trend(VectorView<const double> values) { return correlate_view(values); }

double trend_fast(VectorView<const double> values) {
  const std::ptrdiff_t n = values.size();
  if (n < 2) return 0.0;
  double S, Q, P;
  if (values.contiguous()) {
    contiguous_raw_sums(values.data(), n, S, Q, P);
  } else {
    raw_sums(n, [&values](std::ptrdiff_t i) { return values[i]; }, S, Q, P);
  }
  const double nd = static_cast<double>(n);
  const double mean = S / nd;
  const double g = Q - mean * mean * nd;
  if (g == 0.0) return 0.0;
  const double sxy = P - (nd + 1.0) * S / 2.0;
  const double syy = nd * (nd * nd - 1.0) / 12.0;
  return sxy / (std::sqrt(syy) * std::sqrt(g));
}

std::vector<double> trend_2d(MatrixView<const double> matrix, std::int32_t axis) {
  if (axis != 0 && axis != 1) throw ValueError("axis must be 0 or 1");
  const std::ptrdiff_t count = axis == 1 ? matrix.rows() : matrix.cols();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::ptrdiff_t k = 0; k < count; ++k)
    out.push_back(correlate_view(axis == 1 ? matrix.row(k) : matrix.col(k)));
  return out;
}

}  // namespace lumora::series
