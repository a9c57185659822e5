// Window similarity by rank of the Pearson score. Blocks of rows run on the shared pool.
#include "local_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::matrix {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kNames[12] = {
    "向后corr最大处间隔行数",
    "向后corr最大处间隔volume总和",
    "向后corr最小处间隔行数",
    "向后corr最小处间隔volume总和",
    "向后与corr最大处之间的corr最小处间隔行数",
    "向后与corr最大处之间的corr最小处间隔volume总和",
    "向前corr最大处间隔行数",
    "向前corr最大处间隔volume总和",
    "向前corr最小处间隔行数",
    "向前corr最小处间隔volume总和",
    "向前与corr最大处之间的corr最小处间隔行数",
    "向前与corr最大处之间的corr最小处间隔volume总和",
};

// Statistics of the window ending at each index; the window's values are the prices themselves.
struct Windows {
  std::size_t w = 0;
  const double* prices = nullptr;
  std::vector<unsigned char> valid;
  std::vector<double> sum;
  std::vector<double> sigma;

  // w times the Pearson correlation of the windows ending at a and b; only its order is used.
  double score(std::size_t a, std::size_t b) const {
    const double* pa = prices + (a + 1 - w);
    const double* pb = prices + (b + 1 - w);
    double dot = 0.0;
    for (std::size_t i = 0; i < w; ++i) dot += pa[i] * pb[i];
    const double wd = static_cast<double>(w);
    return (wd * dot - sum[a] * sum[b]) / (wd * sigma[a] * sigma[b]);
  }
};

Windows window_statistics(const std::vector<double>& prices, std::size_t w) {
  const std::size_t n = prices.size();
  Windows win;
  win.w = w;
  win.prices = prices.data();
  win.valid.assign(n, 0);
  win.sum.assign(n, 0.0);
  win.sigma.assign(n, 0.0);
  const double wd = static_cast<double>(w);
  for (std::size_t e = w - 1; e < n; ++e) {
    const double* x = prices.data() + (e + 1 - w);
    bool has_nan = false;
    double s = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
      if (std::isnan(x[i])) {
        has_nan = true;
        break;
      }
      s += x[i];
    }
    if (has_nan) continue;
    const double mean = s / wd;
    double ss = 0.0;
    for (std::size_t i = 0; i < w; ++i) ss += (x[i] - mean) * (x[i] - mean);
    const double sigma = std::sqrt(ss / wd);
    if (sigma <= kEpsilon) continue;
    win.valid[e] = 1;
    win.sum[e] = s;
    win.sigma[e] = sigma;
  }
  return win;
}

double volume_sum(const std::vector<double>& v, std::size_t first, std::size_t last) {
  double s = 0.0;
  for (std::size_t i = first; i <= last; ++i) s += v[i];
  return s;
}

// Row c by scanning every window of both sides with directly summed scores, in the scan order that
// defines the picks (the reference for the fast path below, and the path for inputs whose scores
// are not all finite).
void direct_row(const Windows& win, const std::vector<double>& volumes, std::size_t c,
                OwnedMatrix& out) {
  const std::size_t n = win.valid.size();
  const std::size_t w = win.w;
  const auto row = static_cast<std::ptrdiff_t>(c);

  // Later windows, nearest first; ties keep the earliest.
  if (c + w < n) {
    double hi = -kInf, lo = kInf;
    std::size_t jmax = 0, jmin = 0;
    bool found_hi = false, found_lo = false;
    for (std::size_t j = c + w; j < n; ++j) {
      if (!win.valid[j]) continue;
      const double s = win.score(c, j);
      if (s > hi) hi = s, jmax = j, found_hi = true;
      if (s < lo) lo = s, jmin = j, found_lo = true;
    }
    if (found_hi && found_lo) {
      out(row, 0) = static_cast<double>(jmax - c);
      out(row, 1) = volume_sum(volumes, c + 1, jmax);
      out(row, 2) = static_cast<double>(jmin - c);
      out(row, 3) = volume_sum(volumes, c + 1, jmin);
      out(row, 4) = 0.0;
      if (jmax - c > w) {
        double least = kInf;
        std::size_t kmin = 0;
        bool found = false;
        for (std::size_t k = c + w; k <= jmax - w; ++k) {
          if (!win.valid[k]) continue;
          const double s = win.score(c, k);
          if (s < least) least = s, kmin = k, found = true;
        }
        if (found) {
          out(row, 4) = static_cast<double>(kmin - c);
          out(row, 5) = volume_sum(volumes, c + 1, kmin);
        }
      }
    }
  }

  // Earlier windows, nearest first (descending); ties keep the one nearest to c.
  if (c >= w + w - 1) {
    double hi = -kInf, lo = kInf;
    std::size_t jmax = 0, jmin = 0;
    bool found_hi = false, found_lo = false;
    for (std::size_t j = c - w + 1; j-- > 0;) {
      if (!win.valid[j]) continue;
      const double s = win.score(c, j);
      if (s > hi) hi = s, jmax = j, found_hi = true;
      if (s < lo) lo = s, jmin = j, found_lo = true;
    }
    if (found_hi && found_lo) {
      out(row, 6) = static_cast<double>(c - jmax);
      out(row, 7) = volume_sum(volumes, jmax, c - 1);
      out(row, 8) = static_cast<double>(c - jmin);
      out(row, 9) = volume_sum(volumes, jmin, c - 1);
      out(row, 10) = 0.0;
      if (c - jmax > w) {
        double least = kInf;
        std::size_t kmin = 0;
        bool found = false;
        for (std::size_t k = jmax + w; k <= c - w; ++k) {
          if (!win.valid[k]) continue;
          const double s = win.score(c, k);
          if (s < least) least = s, kmin = k, found = true;
        }
        if (found) {
          out(row, 10) = static_cast<double>(c - kmin);
          out(row, 11) = volume_sum(volumes, kmin, c - 1);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fast path. Row c needs the score of its window against every other window. With q = prices - m
// (one shift m for the whole series, so that the cross products stay small), the dot products of
// window c with every window j satisfy the row recurrence
//   QT_c[j] = QT_{c-1}[j-1] - q[c-w] q[j-w] + q[c] q[j],
// so a whole row costs O(n); a block of rows starts from directly summed dot products. The scores
// built from them are approximations of the directly summed scores that define the picks, with a
// rigorous bound on the difference: a pick is decided on the approximations where they separate
// the best window from all others, and otherwise among the few windows within the bound by their
// directly summed scores, in the scan order of the definition. So the picks are exactly those of
// the direct scan, whatever the blocks and the thread count.

constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
constexpr std::size_t kBlockRows = 512;

struct FastInput {
  std::vector<double> q;      // prices - shift, 0 where NaN
  std::vector<double> qsum;   // window sums of q (valid windows)
  std::vector<double> scale;  // 1 / sigma (valid windows), NaN for invalid ones
  std::vector<double> alpha;  // per-window factor of the error bound (valid windows)
  double floor = 0.0;         // absolute part of the error bound
};

// Prepares the fast path, or returns false when some valid window has a non-finite sum, deviation
// or magnitude beyond 1e100 (scores may then be infinite or NaN; those inputs take the direct
// path).
bool prepare_fast(const std::vector<double>& prices, const Windows& win, FastInput& in) {
  const std::size_t n = prices.size();
  const std::size_t w = win.w;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : prices) {
    if (std::isnan(v)) continue;
    if (!(std::fabs(v) <= 1e100)) return false;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  for (std::size_t e = 0; e < n; ++e) {
    if (win.valid[e] && !(std::isfinite(win.sum[e]) && std::isfinite(win.sigma[e]))) return false;
  }
  const double shift = lo <= hi ? lo + (hi - lo) / 2.0 : 0.0;
  in.q.assign(n, 0.0);
  double qmax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(prices[i])) continue;
    in.q[i] = prices[i] - shift;
    qmax = std::max(qmax, std::fabs(in.q[i]));
  }
  // |approximate - direct| <= A rho_c rho_j + B qmax^2 / (sigma_c sigma_j) + floor, where
  // rho = sqrt(sum of squared prices) / sigma. A covers the rounding of the direct sum (w products
  // and the combination with the window sums), B the direct start of a block, up to kBlockRows
  // recurrence steps and the combination of the shifted sums. Both are doubled for safety, and
  // the bound is taken as alpha_c alpha_j with alpha = sqrt(A) rho + sqrt(B) qmax / sigma.
  const double wd = static_cast<double>(w);
  const double steps = static_cast<double>(kBlockRows);
  const double a = 2.0 * kUnit * (3.0 * wd + 10.0);
  const double b = 2.0 * kUnit * (steps * (2.0 * wd + 5.0) + 17.0 * wd + 4.0);
  const double sa = std::sqrt(a), sb = std::sqrt(b) * qmax;
  in.qsum.assign(n, 0.0);
  in.scale.assign(n, std::numeric_limits<double>::quiet_NaN());
  in.alpha.assign(n, 0.0);
  for (std::size_t e = w - 1; e < n; ++e) {
    if (!win.valid[e]) continue;
    double qs = 0.0, squares = 0.0;
    for (std::size_t i = e + 1 - w; i <= e; ++i) {
      qs += in.q[i];
      squares += prices[i] * prices[i];
    }
    const double inv = 1.0 / win.sigma[e];
    in.qsum[e] = qs;
    in.scale[e] = inv;
    in.alpha[e] = (sa * std::sqrt(squares) + sb) * inv * (1.0 + 1e-9);
  }
  // Underflow in any of the O(w + steps) products and sums: each loses at most 2^-1074, and the
  // scores divide by w sigma_c sigma_j > w epsilon^2.
  in.floor = 1e-250;
  return true;
}

// Two doubles side by side (GCC vector extensions: one SSE2 register of the baseline build). The
// reductions below only take maxima and minima, which do not depend on the order of evaluation.
typedef double V2 __attribute__((vector_size(16)));
typedef long long M2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V2 splat2(double x) { return V2{x, x}; }
inline bool any2(M2 m) {
#if defined(__SSE2__)
  return __builtin_ia32_movmskpd(reinterpret_cast<V2>(m)) != 0;
#else
  return (m[0] | m[1]) != 0;
#endif
}

// Largest lower bound and smallest upper bound over a range (NaN bounds, of invalid windows, never
// count).
struct Extremes {
  double top = -kInf;
  double bottom = kInf;
};

// Keeps of `seen` (ascending) the windows whose upper bound reaches `top` in `high` and those
// whose lower bound reaches down to `bottom` in `low`.
void filter(const std::vector<std::size_t>& seen, const double* lower, const double* upper,
            double top, double bottom, std::vector<std::size_t>* high,
            std::vector<std::size_t>* low) {
  for (std::size_t j : seen) {
    if (high != nullptr && upper[j] >= top) high->push_back(j);
    if (low != nullptr && lower[j] <= bottom) low->push_back(j);
  }
}

// The windows of [first, last] that can hold the lowest score: a pass keeps every window whose
// lower bound reaches down to the smallest upper bound seen so far in its lane (a superset of the
// final candidates, since that running bound only falls), then the final bound filters them.
// Returns false when no window of the range is valid.
bool lowest_candidates(const double* lower, const double* upper, std::size_t first,
                       std::size_t last, std::vector<std::size_t>& seen,
                       std::vector<std::size_t>& low) {
  seen.clear();
  // Four independent running bounds (eight windows per step) so that the minimum chains overlap.
  V2 bottom[4] = {splat2(kInf), splat2(kInf), splat2(kInf), splat2(kInf)};
  std::size_t j = first;
  for (; j + 8 <= last + 1; j += 8) {
    for (int p = 0; p < 4; ++p) {
      const std::size_t i = j + 2 * static_cast<std::size_t>(p);
      const V2 lo = load2(lower + i), up = load2(upper + i);
      if (__builtin_expect(any2(lo <= bottom[p]), 0)) {
        seen.push_back(i);
        seen.push_back(i + 1);
      }
      bottom[p] = up < bottom[p] ? up : bottom[p];
    }
  }
  double b = kInf;
  for (int p = 0; p < 4; ++p) b = std::min(b, std::min(bottom[p][0], bottom[p][1]));
  for (; j <= last; ++j) {
    if (lower[j] <= b) seen.push_back(j);
    if (upper[j] < b) b = upper[j];
  }
  if (!(b < kInf)) return false;
  low.clear();
  filter(seen, lower, upper, kInf, b, nullptr, &low);
  return true;
}

// The pick among `candidates` (ascending; every window that can hold the extreme directly summed
// score): the highest (or lowest) directly summed score, ties to the last (or first) index, as the
// scan of the definition decides them.
std::size_t resolve(const Windows& win, std::size_t c, const std::vector<std::size_t>& candidates,
                    bool highest, bool ties_to_last) {
  const std::size_t m = candidates.size();
  if (m == 1) return candidates[0];
  double best = highest ? -kInf : kInf;
  std::size_t picked = candidates[0];
  for (std::size_t t = 0; t < m; ++t) {
    const std::size_t j = candidates[ties_to_last ? m - 1 - t : t];
    const double s = win.score(c, j);
    if (highest ? s > best : s < best) best = s, picked = j;
  }
  return picked;
}

// Volume sums of a block of rows. Each sum is a plain sum in ascending index order from its first
// row; one running sum (a chain) from row `start` is read at up to three offsets. Chains run eight
// side by side so that their additions overlap, each still adding its own values in order.
struct VolumeChain {
  std::size_t start = 0;
  std::size_t count = 0;  // records
  std::size_t offset[3] = {0, 0, 0};
  double* dest[3] = {nullptr, nullptr, nullptr};
};

void run_chains(const std::vector<double>& v, std::vector<VolumeChain>& chains) {
  constexpr std::size_t kChains = 8;
  // Chains of similar lengths go together.
  auto length = [](const VolumeChain& ch) {
    std::size_t last = 0;
    for (std::size_t r = 0; r < ch.count; ++r) last = std::max(last, ch.offset[r]);
    return last;
  };
  std::sort(chains.begin(), chains.end(),
            [&](const VolumeChain& x, const VolumeChain& y) { return length(x) < length(y); });
  const double zero = 0.0;
  struct Event {
    std::size_t offset;
    std::size_t chain;
    double* dest;
  };
  std::vector<Event> events;
  for (std::size_t g = 0; g < chains.size(); g += kChains) {
    const double* base[kChains];
    std::size_t last[kChains];
    events.clear();
    for (std::size_t k = 0; k < kChains; ++k) {
      if (g + k < chains.size()) {
        const VolumeChain& ch = chains[g + k];
        base[k] = v.data() + ch.start;
        last[k] = length(ch);
        for (std::size_t r = 0; r < ch.count; ++r) events.push_back({ch.offset[r], k, ch.dest[r]});
      } else {
        base[k] = &zero;
        last[k] = 0;
      }
    }
    std::sort(events.begin(), events.end(),
              [](const Event& x, const Event& y) { return x.offset < y.offset; });
    double sum[kChains] = {};
    std::size_t t = 0;
    for (const Event& e : events) {
      // Past its last offset a chain re-reads its last value; nothing reads it any more.
      for (; t <= e.offset; ++t) {
        for (std::size_t k = 0; k < kChains; ++k) sum[k] += base[k][std::min(t, last[k])];
      }
      *e.dest = sum[e.chain];
    }
  }
  chains.clear();
}

// Rows [r0, r1) of the fast path.
void fast_rows(const Windows& win, const FastInput& in, const std::vector<double>& volumes,
               std::size_t r0, std::size_t r1, OwnedMatrix& out) {
  const std::size_t n = win.valid.size();
  const std::size_t w = win.w;
  const double wd = static_cast<double>(w);
  const double* q = in.q.data();
  std::vector<double> qt(n, 0.0), next(n, 0.0), lower(n, kNaN), upper(n, kNaN);
  std::vector<std::size_t> seen, high, low;
  std::vector<VolumeChain> chains;

  // Dot products of the window ending at r0 with every window, summed directly.
  for (std::size_t i = 0; i < w; ++i) {
    const double x = q[r0 + 1 - w + i];
    for (std::size_t j = w - 1; j < n; ++j) qt[j] += x * q[j + 1 - w + i];
  }

  for (std::size_t c = r0; c < r1; ++c) {
    if (c > r0) {
      const double drop = q[c - w], add = q[c];
      for (std::size_t j = w; j < n; ++j) next[j] = (qt[j - 1] - drop * q[j - w]) + add * q[j];
      double d = 0.0;
      for (std::size_t i = 0; i < w; ++i) d += q[c + 1 - w + i] * q[i];
      next[w - 1] = d;
      qt.swap(next);
    }
    if (!win.valid[c] || c < w) continue;

    // Bounds of the score of window c against the windows of [j0, j1), with their extremes.
    const double sc = in.qsum[c];
    const double kc = in.scale[c] / wd;
    const double ac = in.alpha[c];
    const double fl = in.floor;
    auto bound = [&](std::size_t j0, std::size_t j1) {
      const V2 wv = splat2(wd), scv = splat2(sc), kcv = splat2(kc), acv = splat2(ac),
               flv = splat2(fl);
      // Four independent running extremes (eight windows per step) so that their chains overlap.
      V2 top[4], bottom[4];
      for (int p = 0; p < 4; ++p) top[p] = splat2(-kInf), bottom[p] = splat2(kInf);
      seen.clear();
      std::size_t j = j0;
      for (; j + 8 <= j1; j += 8) {
        for (int p = 0; p < 4; ++p) {
          const std::size_t i = j + 2 * static_cast<std::size_t>(p);
          const V2 s = (wv * load2(&qt[i]) - scv * load2(&in.qsum[i])) * kcv * load2(&in.scale[i]);
          const V2 e = acv * load2(&in.alpha[i]) + flv;
          const V2 lo = s - e, up = s + e;
          store2(&lower[i], lo);
          store2(&upper[i], up);
          // Keeps a superset of the final candidates: the running extremes only tighten.
          if (__builtin_expect(any2((top[p] <= up) | (lo <= bottom[p])), 0)) {
            seen.push_back(i);
            seen.push_back(i + 1);
          }
          top[p] = top[p] < lo ? lo : top[p];
          bottom[p] = up < bottom[p] ? up : bottom[p];
        }
      }
      Extremes x;
      for (int p = 0; p < 4; ++p) {
        x.top = std::max(x.top, std::max(top[p][0], top[p][1]));
        x.bottom = std::min(x.bottom, std::min(bottom[p][0], bottom[p][1]));
      }
      for (; j < j1; ++j) {
        const double s = (wd * qt[j] - sc * in.qsum[j]) * kc * in.scale[j];
        const double e = ac * in.alpha[j] + fl;
        lower[j] = s - e;
        upper[j] = s + e;
        if (upper[j] >= x.top || lower[j] <= x.bottom) seen.push_back(j);
        if (lower[j] > x.top) x.top = lower[j];
        if (upper[j] < x.bottom) x.bottom = upper[j];
      }
      return x;
    };
    // The lowest-scoring window of [first, last], ties to the first; false when none is valid.
    auto lowest = [&](std::size_t first, std::size_t last, std::size_t& picked) {
      if (!lowest_candidates(lower.data(), upper.data(), first, last, seen, low)) return false;
      picked = resolve(win, c, low, false, false);
      return true;
    };
    const auto row = static_cast<std::ptrdiff_t>(c);

    if (c + w < n) {
      const Extremes x = bound(c + w, n);
      if (x.top > -kInf) {  // some later window is valid
        high.clear();
        low.clear();
        filter(seen, lower.data(), upper.data(), x.top, x.bottom, &high, &low);
        const std::size_t jmax = resolve(win, c, high, true, false);
        const std::size_t jmin = resolve(win, c, low, false, false);
        std::size_t kmin = 0;
        const bool has_k = jmax - c > w && lowest(c + w, jmax - w, kmin);
        out(row, 0) = static_cast<double>(jmax - c);
        out(row, 2) = static_cast<double>(jmin - c);
        out(row, 4) = has_k ? static_cast<double>(kmin - c) : 0.0;
        // Volumes of rows c+1 … jmax, jmin and kmin: one chain from c+1.
        VolumeChain ch;
        ch.start = c + 1;
        ch.offset[0] = jmax - c - 1, ch.dest[0] = &out(row, 1);
        ch.offset[1] = jmin - c - 1, ch.dest[1] = &out(row, 3);
        ch.offset[2] = kmin - c - 1, ch.dest[2] = &out(row, 5);
        ch.count = has_k ? 3 : 2;
        chains.push_back(ch);
      }
    }

    if (c >= w + w - 1) {
      const Extremes x = bound(w - 1, c - w + 1);
      if (x.top > -kInf) {  // some earlier window is valid
        high.clear();
        low.clear();
        filter(seen, lower.data(), upper.data(), x.top, x.bottom, &high, &low);
        const std::size_t jmax = resolve(win, c, high, true, true);
        const std::size_t jmin = resolve(win, c, low, false, true);
        std::size_t kmin = 0;
        const bool has_k = c - jmax > w && lowest(jmax + w, c - w, kmin);
        out(row, 6) = static_cast<double>(c - jmax);
        out(row, 8) = static_cast<double>(c - jmin);
        out(row, 10) = has_k ? static_cast<double>(c - kmin) : 0.0;
        // Volumes of rows jmax, jmin and kmin … c-1: one chain from each start.
        const std::size_t starts[3] = {jmax, jmin, kmin};
        for (std::size_t k = 0; k < (has_k ? 3u : 2u); ++k) {
          VolumeChain ch;
          ch.start = starts[k];
          ch.count = 1;
          ch.offset[0] = c - 1 - starts[k];
          ch.dest[0] = &out(row, static_cast<std::ptrdiff_t>(7 + 2 * k));
          chains.push_back(ch);
        }
      }
    }
  }
  run_chains(volumes, chains);
}

}  // namespace

std::pair<OwnedMatrix, std::vector<std::string>> local_correlation(
    VectorView<const double> prices_view, VectorView<const double> volumes_view,
    std::uint32_t window_size) {
  if (prices_view.size() != volumes_view.size()) {
    throw ValueError("价格序列和成交量序列长度必须相同");
  }
  if (window_size == 0) throw ValueError("窗口大小必须大于0");
  const std::vector<double> prices = prices_view.to_vector();
  const std::vector<double> volumes = volumes_view.to_vector();
  const std::size_t n = prices.size();
  const std::size_t w = window_size;

  OwnedMatrix out(static_cast<std::ptrdiff_t>(n), 12, kNaN);
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  if (n <= w) return {std::move(out), std::move(names)};

  const Windows win = window_statistics(prices, w);
  FastInput in;
  if (!prepare_fast(prices, win, in)) {
    for (std::size_t c = w; c < n; ++c) {
      if (win.valid[c]) direct_row(win, volumes, c, out);
    }
    return {std::move(out), std::move(names)};
  }
  // Blocks of rows on the shared pool; every row is written by one block only.
  const std::size_t blocks = (n - w + kBlockRows - 1) / kBlockRows;
  shared_pool().parallel_for(blocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const std::size_t r0 = w + b * kBlockRows;
      fast_rows(win, in, volumes, r0, std::min(n, r0 + kBlockRows), out);
    }
  });
  return {std::move(out), std::move(names)};
}

}  // namespace lumora::matrix
