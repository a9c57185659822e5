// Largest Lyapunov exponent: rescaling, delay and dimension selection, bounding, delay embedding,
// nearest neighbours and the least-squares fit of the divergence curve.
#include "kernels/dynamics/lyapunov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::dynamics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr std::uint64_t kMaxEmbeddedValues = 1'000'000;  // m * P above this: no embedding
constexpr std::uint64_t kCloudBound = 10'000;            // bound on P * m when choosing (m, tau)
constexpr std::uint64_t kMinPoints = 5;
constexpr std::size_t kFullSearchPoints = 200;
constexpr double kMinSquaredDistance = 1e-24;
constexpr double kInverseE = 0.36787944117144233;

// (x - lo) / (hi - lo) over the non-NaN extremes when the range is positive, else x unchanged.
std::vector<double> rescale(VectorView<const double> data) {
  std::vector<double> z = data.to_vector();
  double lo = kInf, hi = -kInf;
  for (double v : z) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double range = hi - lo;
  if (range > 0.0) {
    for (double& v : z) v = (v - lo) / range;
  }
  return z;
}

std::uint64_t lag_cap(std::uint64_t w, std::uint32_t max_tau) {
  if (w < 20) return 1;
  if (w < 50) return std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_tau, (w - 10) / 10));
  if (w < 100) return std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_tau, (w - 10) / 5));
  return max_tau;
}

// Points of the (m, tau) embedding of w values; 0 when (m - 1) * tau >= w.
std::uint64_t points(std::uint64_t w, std::uint64_t m, std::uint64_t tau) {
  if (m == 0) return w;
  const unsigned __int128 span = static_cast<unsigned __int128>(m - 1) * tau;
  return span >= w ? 0 : w - static_cast<std::uint64_t>(span);
}

// P * m <= bound without overflow.
bool within(std::uint64_t p, std::uint64_t m, std::uint64_t bound) {
  return static_cast<unsigned __int128>(p) * m <= bound;
}

std::uint64_t default_dimension(std::uint64_t w, std::uint64_t tau, std::uint32_t max_m) {
  const std::uint64_t base = w < 20 ? 2 : w < 50 ? 3 : w < 100 ? 4 : w < 200 ? 5 : 6;
  for (std::uint64_t m = std::max<std::uint64_t>(2, std::min<std::uint64_t>(max_m, base));; --m) {
    const std::uint64_t p = points(w, m, tau);
    if (p <= 4) {  // also the case (m - 1) * tau >= w
      if (m < 3) return 2;
      continue;
    }
    if (m < 3 || within(p, m, kCloudBound)) return m;
  }
}

// Bounds (m0, tau0) so that the cloud has at least 5 points and at most 10,000 values.
std::pair<std::uint64_t, std::uint64_t> bound_pair(std::uint64_t w, std::uint64_t m0,
                                                   std::uint64_t tau0) {
  if (w < 10) return {2, 1};
  const std::uint64_t h = std::max<std::uint64_t>(1, std::min<std::uint64_t>(tau0, w / 5));
  std::uint64_t g = std::max<std::uint64_t>(2, std::min<std::uint64_t>(m0, 10));
  std::uint64_t f = h;
  for (int pass = 0; pass < 20; ++pass) {
    const std::uint64_t p = points(w, g, f);
    if (p < kMinPoints) {
      if (f >= 2) {
        --f;
      } else if (g <= 2) {
        return {2, 1};
      } else {
        --g;
        f = h;
      }
    } else if (within(p, g, kCloudBound)) {
      return {g, f};
    } else if (g >= 3) {
      --g;
    } else if (f >= 2) {
      --f;
    } else {
      return {2, 1};
    }
  }
  return {2, 1};
}

// Renumbers the values to their ranks among the distinct values; returns how many there are.
std::uint64_t compress(std::vector<std::uint32_t>& ids) {
  std::vector<std::uint32_t> distinct(ids);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::uint32_t& v : ids)
    v = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), v) -
                                   distinct.begin());
  return distinct.size();
}

// Mutual information (natural log) between z[k] and z[k + lag] on a bins x bins histogram.
double mutual_information(const std::vector<double>& z, std::size_t lag, std::uint32_t bins,
                          std::vector<std::uint64_t>& joint, std::vector<std::uint64_t>& xa,
                          std::vector<std::uint64_t>& xb, std::vector<std::uint32_t>& ia,
                          std::vector<std::uint32_t>& ib) {
  const std::size_t n = z.size() - lag;
  const auto side_range = [&](std::size_t offset, double& lo) {
    double mn = kInf, mx = -kInf;
    for (std::size_t k = 0; k < n; ++k) {
      const double v = z[offset + k];
      if (std::isnan(v)) continue;
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    lo = mn;
    return mx - mn;
  };
  double lo_a, lo_b;
  const double range_a = side_range(0, lo_a);
  const double range_b = side_range(lag, lo_b);
  if (!(range_a > 0.0) || !(range_b > 0.0)) return 0.0;

  const double top = static_cast<double>(bins - 1);
  // floor(f) clamped to 0..bins-1; for 0 < f < bins - 1 truncation is the floor.
  const auto bin_of = [&](double v, double lo, double range) -> std::uint32_t {
    const double f = (v - lo) / range * top;
    if (!(f > 0.0)) return 0;  // negative or NaN
    return f >= top ? bins - 1 : static_cast<std::uint32_t>(f);
  };
  ia.resize(n);
  ib.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    ia[k] = bin_of(z[k], lo_a, range_a);
    ib[k] = bin_of(z[k + lag], lo_b, range_b);
  }
  // With more bins than pairs, the occupied bins of each side are renumbered in ascending order
  // (the summation order over cells stays row-major).
  std::uint64_t na = bins, nb = bins;
  if (bins > std::max<std::uint64_t>(1 << 16, n)) {
    na = compress(ia);
    nb = compress(ib);
  }
  xa.assign(static_cast<std::size_t>(na), 0);
  xb.assign(static_cast<std::size_t>(nb), 0);
  for (std::size_t k = 0; k < n; ++k) {
    ++xa[ia[k]];
    ++xb[ib[k]];
  }
  const double total = static_cast<double>(n);
  const auto term = [&](std::uint64_t count, std::uint32_t a, std::uint32_t b) {
    const double pab = static_cast<double>(count) / total;
    const double pa = static_cast<double>(xa[a]) / total;
    const double pb = static_cast<double>(xb[b]) / total;
    return pab * std::log(pab / (pa * pb));
  };
  double mi = 0.0;
  const std::uint64_t cells = na * nb;
  if (cells <= std::max<std::uint64_t>(1 << 16, 4 * static_cast<std::uint64_t>(n))) {
    joint.assign(static_cast<std::size_t>(cells), 0);
    for (std::size_t k = 0; k < n; ++k) ++joint[std::size_t{ia[k]} * nb + ib[k]];
    for (std::uint64_t a = 0; a < na; ++a)
      for (std::uint64_t b = 0; b < nb; ++b)
        if (const std::uint64_t c = joint[a * nb + b])
          mi += term(c, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  } else {
    // Count the occupied cells by sorting their keys (row-major order).
    std::vector<std::uint64_t> keys(n);
    for (std::size_t k = 0; k < n; ++k) keys[k] = (std::uint64_t{ia[k]} << 32) | ib[k];
    std::sort(keys.begin(), keys.end());
    for (std::size_t s = 0; s < n;) {
      std::size_t e = s;
      while (e < n && keys[e] == keys[s]) ++e;
      mi += term(e - s, static_cast<std::uint32_t>(keys[s] >> 32),
                 static_cast<std::uint32_t>(keys[s] & 0xffffffffu));
      s = e;
    }
  }
  return mi;
}

// Squared Euclidean distance between embedded points i and j (coordinates in order).
inline double squared_distance(const double* z, std::size_t i, std::size_t j, std::size_t m,
                               std::size_t tau) {
  double d = 0.0;
  for (std::size_t c = 0; c < m; ++c) {
    const double diff = z[i + c * tau] - z[j + c * tau];
    d += diff * diff;
  }
  return d;
}

// Nearest neighbour of every embedded point by squared distance: among all other points for small
// clouds, else among the points j with i - W <= j < i + W (W = min(P / 10, 100)). The first
// strictly smallest distance in ascending j wins and NaN is never taken, so a point without a
// finite distance keeps its start index (0, or i - 1 in the window, 1 for point 0).
//
// Pairs are visited by offset d = j - i: the squared coordinate differences e[k] =
// (z[k] - z[k + d])^2 serve every pair at that offset, and the distance of pair (i, i + d) is
// e[i] + e[i + tau] + ... in coordinate order (the same sum as point by point, and the same for
// both points of the pair). Ties go to the smaller index, which is what the ascending scan keeps.
std::vector<std::size_t> nearest_neighbours(const double* z, std::size_t w, std::size_t p,
                                            std::size_t m, std::size_t tau) {
  const bool full = p <= kFullSearchPoints;
  const std::size_t half = full ? p : std::min<std::size_t>(p / 10, 100);
  std::vector<std::size_t> best(p);
  std::vector<double> best_d(p, kInf);
  for (std::size_t i = 0; i < p; ++i) best[i] = full ? 0 : (i == 0 ? 1 : i - 1);
  const auto consider = [&](std::size_t x, std::size_t candidate, double d) {
    if (d < best_d[x] || (d == best_d[x] && d < kInf && candidate < best[x])) {
      best_d[x] = d;
      best[x] = candidate;
    }
  };
  std::vector<double> e(w), dist(p);
  const std::size_t max_offset = std::min(half, p - 1);
  for (std::size_t offset = 1; offset <= max_offset; ++offset) {
    const std::size_t pairs = p - offset;
    const std::size_t span = w - offset;  // every k with k + offset < w
    for (std::size_t k = 0; k < span; ++k) {
      const double diff = z[k] - z[k + offset];
      e[k] = diff * diff;
    }
    for (std::size_t i = 0; i < pairs; ++i) dist[i] = e[i];
    for (std::size_t c = 1; c < m; ++c) {
      const double* ec = e.data() + c * tau;
      for (std::size_t i = 0; i < pairs; ++i) dist[i] += ec[i];
    }
    // i + offset is a candidate of i when offset < W; i is one of i + offset when offset <= W.
    const bool forward = full || offset < half;
    for (std::size_t i = 0; i < pairs; ++i) {
      if (forward) consider(i, i + offset, dist[i]);
      consider(i + offset, i, dist[i]);
    }
  }
  return best;
}

LyapunovResult insufficient(std::uint64_t m, std::uint64_t tau, const std::string& method,
                            std::uint64_t p, std::uint64_t w) {
  return {kNaN, {}, m, tau, method, kNaN, kNaN, p, w};
}

LyapunovResult estimate(const std::vector<double>& z, std::size_t m, std::size_t tau,
                        const LyapunovOptions& options) {
  const std::size_t w = z.size();
  const std::size_t p = static_cast<std::size_t>(points(w, m, tau));
  const double* zd = z.data();

  const std::vector<std::size_t> nn = nearest_neighbours(zd, w, p, m, tau);

  // Mean log distance of the pairs after t steps.
  std::vector<double> divergence;
  const std::size_t steps = std::min<std::size_t>(p / 2, options.max_t);
  for (std::size_t t = 1; t < steps; ++t) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i + t < p; ++i) {
      if (nn[i] + t >= p) continue;
      const double d2 = squared_distance(zd, i + t, nn[i] + t, m, tau);
      if (d2 > kMinSquaredDistance) {
        sum += 0.5 * std::log(d2);
        ++count;
      }
    }
    if (count == 0) break;
    divergence.push_back(sum / static_cast<double>(count));
  }
  if (divergence.size() < 2) return insufficient(m, tau, options.method, p, w);

  // Least-squares line through (k, D[k - 1]), k = 1..L, sums in index order.
  const double len = static_cast<double>(divergence.size());
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
  for (std::size_t k = 0; k < divergence.size(); ++k) {
    const double x = static_cast<double>(k + 1), y = divergence[k];
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  const double slope = (len * sxy - sx * sy) / (len * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / len;
  const double mean_y = sy / len;
  double sst = 0.0, sse = 0.0;
  for (std::size_t k = 0; k < divergence.size(); ++k) {
    const double x = static_cast<double>(k + 1), y = divergence[k];
    sst += (y - mean_y) * (y - mean_y);
    const double residual = y - (slope * x + intercept);
    sse += residual * residual;
  }
  const double r2 = sst > 0.0 ? 1.0 - sse / sst : 0.0;
  return {slope, std::move(divergence), m, tau, options.method, intercept, r2, p, w};
}

// Delay by mutual information: the first local minimum of I(lag), else the lag reached by the
// largest positive drop, at most the lag cap.
std::uint64_t delay_by_mutual_information(const std::vector<double>& z, std::uint64_t cap,
                                          std::uint32_t bins) {
  const std::size_t w = z.size();
  if (cap == 0 || w <= 3) return 1;
  std::vector<double> info;
  std::vector<std::uint64_t> joint, xa, xb;
  std::vector<std::uint32_t> ia, ib;
  for (std::size_t lag = 1; lag == 1 || (lag <= cap && lag < w / 2); ++lag)
    info.push_back(mutual_information(z, lag, bins, joint, xa, xb, ia, ib));
  if (info.size() == 1) return 1;
  // info[r - 1] is I(r). The first local minimum, else the largest positive drop.
  for (std::size_t r = 2; r + 1 <= info.size(); ++r) {
    if (info[r - 2] > info[r - 1] && info[r - 1] < info[r]) return r;
  }
  std::uint64_t best = 1;
  double best_drop = 0.0;
  for (std::size_t r = 2; r <= info.size(); ++r) {
    const double drop = info[r - 2] - info[r - 1];
    if (drop > best_drop) best_drop = drop, best = r;
  }
  return std::min(best, cap);
}

// Delay by autocorrelation: the first lag whose coefficient is at most 1/e, else min(cap, 3).
std::uint64_t delay_by_autocorrelation(const std::vector<double>& z, std::uint64_t cap) {
  if (cap == 0) return 1;
  const std::size_t w = z.size();
  const double len = static_cast<double>(w);
  double sum = 0.0;
  for (double v : z) sum += v;
  const double mean = sum / len;
  double ss = 0.0;
  for (double v : z) ss += (v - mean) * (v - mean);
  const double var = ss / len;
  for (std::uint64_t i = 1; i <= cap; ++i) {
    if (i >= w / 2) break;
    if (var == 0.0) continue;
    double acc = 0.0;
    for (std::size_t k = 0; k + i < w; ++k) acc += (z[k + i] - mean) * (z[k] - mean);
    const double rho = acc / static_cast<double>(w - i) / var;
    if (rho <= kInverseE) return i;
  }
  return std::min<std::uint64_t>(cap, 3);
}

}  // namespace

LyapunovResult lyapunov_exponent(VectorView<const double> data, const LyapunovOptions& options) {
  const std::uint64_t w = static_cast<std::uint64_t>(data.size());
  const std::string& method = options.method;
  const bool manual = method == "manual";
  const bool by_mi = method == "mutual_info";
  const bool by_ac = method == "autocorrelation";
  if (manual && !(options.m && options.tau)) throw ValueError("手动模式下必须指定m和tau参数");
  if (!manual && !by_ac && options.mi_bins == 0) throw ValueError("mi_bins必须至少为1");

  const std::vector<double> z = rescale(data);
  const std::uint64_t cap = lag_cap(w, options.max_tau);
  std::uint64_t m0, tau0;
  if (manual) {
    m0 = *options.m;
    tau0 = *options.tau;
  } else if (by_mi) {
    tau0 = delay_by_mutual_information(z, cap, options.mi_bins);
    m0 = default_dimension(w, tau0, options.max_m);
  } else if (by_ac) {
    tau0 = delay_by_autocorrelation(z, cap);
    m0 = default_dimension(w, tau0, options.max_m);
  } else {
    const std::uint64_t tau_mi = delay_by_mutual_information(z, cap, options.mi_bins);
    const std::uint64_t tau_ac = delay_by_autocorrelation(z, cap);
    tau0 = options.tau ? *options.tau : (tau_mi + tau_ac) / 2;
    m0 = options.m ? *options.m : default_dimension(w, tau0, options.max_m);
  }
  const auto [m, tau] = bound_pair(w, m0, tau0);

  std::uint64_t p = points(w, m, tau);
  if (!within(p, m, kMaxEmbeddedValues)) p = 0;
  if (p >= kMinPoints) return estimate(z, m, tau, options);
  if (w >= 6 && 2 * (w - 1) <= kMaxEmbeddedValues) return estimate(z, 2, 1, options);
  return insufficient(m, tau, method, 0, w);
}

}  // namespace lumora::dynamics
