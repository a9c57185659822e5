// Trade peak analysis: tier thresholds, peak detection (sliding window maximum over ascending
// times, or pairwise comparison otherwise), small-peak collection and the 16 peak features.
#include "trade_peaks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::tradeflow {
namespace {

using Index = std::ptrdiff_t;
constexpr double kEps = 2.220446049250313e-16;
constexpr std::size_t kFeatures = 16;
constexpr std::size_t kDtwLimit = 100;

// Window in nanoseconds: truncated toward zero, saturated; NaN gives 0.
std::int64_t window_nanos(double seconds) {
  const double ns = seconds * 1e9;
  if (std::isnan(ns)) return 0;
  if (ns >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ns <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

// |a - b| without overflow, even between the extremes of int64.
inline std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  return r;
}

// Element at min(m-1, floor(tier * m)) of the m numbers in descending order; a product below 0
// (or NaN) counts as 0. NaN volumes are missing values and take no part in the ranking; with no
// number at all the threshold is NaN, which no volume reaches.
double tier_threshold(std::vector<double>& numbers, double tier) {
  const std::size_t m = numbers.size();
  if (m == 0) return std::numeric_limits<double>::quiet_NaN();
  const double x = std::floor(tier * static_cast<double>(m));
  std::size_t at = 0;
  if (x > 0.0) at = x >= static_cast<double>(m - 1) ? m - 1 : static_cast<std::size_t>(x);
  std::nth_element(numbers.begin(), numbers.begin() + static_cast<Index>(at), numbers.end(),
                   std::greater<double>());
  return numbers[at];
}

// ---------------------------------------------------------------------------------------------
// Statistics of one sequence (sums in sequence order from -0.0)

double sum(const std::vector<double>& x) {
  double s = -0.0;
  for (double v : x) s += v;
  return s;
}

double mean(const std::vector<double>& x) { return sum(x) / static_cast<double>(x.size()); }

// Pearson correlation of a[0..m) and b[0..m) with their own means; 0 when either sum of squares
// is below EPS.
double pearson(const double* a, const double* b, std::size_t m) {
  double sa = -0.0, sb = -0.0;
  for (std::size_t k = 0; k < m; ++k) {
    sa += a[k];
    sb += b[k];
  }
  const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
  double sab = -0.0, saa = -0.0, sbb = -0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double da = a[k] - ma, db = b[k] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa < kEps || sbb < kEps) return 0.0;
  return sab / (std::sqrt(saa) * std::sqrt(sbb));
}

struct Moments {
  double cv = 0.0;
  double skewness = 0.0;
  double kurtosis = 0.0;
  double trend = 0.0;
  double autocorrelation = 0.0;
};

Moments moments(const std::vector<double>& x, std::vector<double>& positions) {
  Moments r;
  const std::size_t count = x.size();
  const double n = static_cast<double>(count);
  const double mu = mean(x);
  double s = 0.0;
  if (count >= 2) {
    double ss = -0.0;
    for (double v : x) ss += (v - mu) * (v - mu);
    s = std::sqrt(ss / (n - 1.0));
  }
  r.cv = std::fabs(mu) > kEps ? s / mu : 0.0;
  if (s >= kEps && count >= 3) {
    double s3 = -0.0, s4 = -0.0;
    for (double v : x) {
      const double z = (v - mu) / s;
      const double z2 = z * z;
      s3 += z2 * z;
      s4 += z2 * z2;
    }
    r.skewness = (s3 / n) * std::sqrt(n * (n - 1.0)) / (n - 2.0);
    if (count >= 4) {
      r.kurtosis = ((n + 1.0) * (s4 / n) - 3.0 * (n - 1.0)) * (n - 1.0) / ((n - 2.0) * (n - 3.0));
    }
  }
  if (count >= 2) {
    if (positions.size() < count) {
      for (std::size_t k = positions.size(); k < count; ++k) positions.push_back(double(k));
    }
    r.trend = pearson(x.data(), positions.data(), count);
  }
  if (count >= 3) r.autocorrelation = pearson(x.data(), x.data() + 1, count - 1);
  return r;
}

// DTW distance with cost |V_i - T_j| and no window (minimum ignoring NaN); two rows suffice.
double dtw(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& prev,
           std::vector<double>& cur) {
  const std::size_t m = a.size();
  prev.assign(m, 0.0);
  cur.assign(m, 0.0);
  prev[0] = std::fabs(a[0] - b[0]);
  for (std::size_t j = 1; j < m; ++j) prev[j] = prev[j - 1] + std::fabs(a[0] - b[j]);
  for (std::size_t i = 1; i < m; ++i) {
    cur[0] = prev[0] + std::fabs(a[i] - b[0]);
    for (std::size_t j = 1; j < m; ++j) {
      cur[j] = std::fabs(a[i] - b[j]) + std::fmin(std::fmin(prev[j], cur[j - 1]), prev[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[m - 1];
}

struct PeakScratch {
  std::vector<double> v, t, positions, dtw_prev, dtw_cur;
};

// The 16 features of one peak from its small peaks' volumes V and distances T (seconds).
void peak_features(double peak_volume, PeakScratch& s, double* row) {
  const std::vector<double>& v = s.v;
  const std::vector<double>& t = s.t;
  const std::size_t count = v.size();
  std::fill(row, row + kFeatures, 0.0);
  if (count == 0) return;
  const double n = static_cast<double>(count);
  const double v_sum = sum(v);
  row[0] = v_sum / peak_volume;
  row[1] = v_sum / n / peak_volume;
  row[2] = n;
  row[3] = mean(t);
  row[4] = count >= 2 ? pearson(v.data(), t.data(), count) : 0.0;
  if (count <= kDtwLimit) {
    row[5] = dtw(v, t, s.dtw_prev, s.dtw_cur);
  } else {
    double sq = -0.0;
    for (std::size_t k = 0; k < count; ++k) sq += (v[k] - t[k]) * (v[k] - t[k]);
    row[5] = std::sqrt(sq);
  }
  const Moments mv = moments(v, s.positions);
  const Moments mt = moments(t, s.positions);
  row[6] = mv.cv;
  row[7] = mv.skewness;
  row[8] = mv.kurtosis;
  row[9] = mv.trend;
  row[10] = mv.autocorrelation;
  row[11] = mt.cv;
  row[12] = mt.skewness;
  row[13] = mt.kurtosis;
  row[14] = mt.trend;
  row[15] = mt.autocorrelation;
}

// ---------------------------------------------------------------------------------------------
// Peak detection

struct Series {
  std::vector<std::int64_t> t;
  std::vector<double> v;
  std::vector<std::int32_t> flag;
  std::int64_t window = 0;
};

// Candidates whose window holds no strictly heavier row, for ascending times: a sliding maximum
// over the rows of [t_i - W, t_i + W], whose bounds only move forwards as i grows.
std::vector<Index> peaks_ascending(const Series& s, const std::vector<Index>& candidates) {
  const Index n = static_cast<Index>(s.t.size());
  std::vector<Index> peaks;
  std::vector<Index> heavy;  // rows in the window, volumes decreasing; front is the maximum
  std::size_t head = 0;
  Index next = 0;  // first row not yet pushed
  for (Index i : candidates) {
    const std::int64_t lo_time = saturating_sub(s.t[i], s.window);
    const std::int64_t hi_time = saturating_add(s.t[i], s.window);
    for (; next < n && s.t[next] <= hi_time; ++next) {
      if (std::isnan(s.v[next])) continue;  // never heavier than anything
      while (heavy.size() > head && s.v[heavy.back()] <= s.v[next]) heavy.pop_back();
      heavy.push_back(next);
    }
    while (head < heavy.size() && s.t[heavy[head]] < lo_time) ++head;
    if (head == heavy.size() || !(s.v[heavy[head]] > s.v[i])) peaks.push_back(i);
  }
  return peaks;
}

// The same for any time order: every candidate against every row.
std::vector<Index> peaks_pairwise(const Series& s, const std::vector<Index>& candidates) {
  const Index n = static_cast<Index>(s.t.size());
  const auto w = static_cast<std::uint64_t>(s.window);
  std::vector<char> is_peak(candidates.size(), 0);
  shared_pool().parallel_for(
      candidates.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
          const Index i = candidates[c];
          bool peak = true;
          for (Index j = 0; j < n && peak; ++j) {
            if (j != i && distance(s.t[j], s.t[i]) <= w && s.v[j] > s.v[i]) peak = false;
          }
          is_peak[c] = peak;
        }
      },
      64);
  std::vector<Index> peaks;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (is_peak[c]) peaks.push_back(candidates[c]);
  }
  return peaks;
}

}  // namespace

OwnedMatrix trade_peak_analysis(VectorView<const std::int64_t> exchtime,
                                VectorView<const double> volume,
                                VectorView<const std::int32_t> flag, double top_tier1,
                                double top_tier2, double time_window, bool flag_different,
                                bool with_forth) {
  const Index n = exchtime.size();
  if (n == 0) return OwnedMatrix(0, kFeatures);
  if (volume.size() != n || flag.size() != n) throw ValueError("输入数组长度不一致");

  Series s;
  s.t = exchtime.to_vector();
  s.v = volume.to_vector();
  s.flag = flag.to_vector();
  s.window = window_nanos(time_window);

  std::vector<double> sorted;
  sorted.reserve(s.v.size());
  for (double x : s.v) {
    if (!std::isnan(x)) sorted.push_back(x);
  }
  const double threshold1 = tier_threshold(sorted, top_tier1);
  const double threshold2 = tier_threshold(sorted, top_tier2);

  std::vector<Index> candidates;
  for (Index i = 0; i < n; ++i) {
    if (s.v[i] >= threshold1) candidates.push_back(i);
  }
  const bool ascending = std::is_sorted(s.t.begin(), s.t.end());
  std::vector<Index> peaks;
  if (s.window < 0) {
    peaks = candidates;  // no row is within a negative distance, so nothing outweighs them
  } else if (ascending) {
    peaks = peaks_ascending(s, candidates);
  } else {
    peaks = peaks_pairwise(s, candidates);
  }

  OwnedMatrix out(static_cast<Index>(peaks.size()), kFeatures);
  if (peaks.empty()) return out;

  // Rows heavy enough to be small peaks, in row order (their times ascend with the rows).
  std::vector<Index> tier2;
  std::vector<std::int64_t> tier2_t;
  for (Index j = 0; j < n; ++j) {
    if (s.v[j] >= threshold2) {
      tier2.push_back(j);
      tier2_t.push_back(s.t[j]);
    }
  }

  // Small peaks of peak p in ascending row order: tier-2 rows within the window, after the
  // peak's time unless with_forth, of the other flag when flag_different.
  auto collect = [&](Index p, PeakScratch& scratch) {
    scratch.v.clear();
    scratch.t.clear();
    if (s.window < 0) return;
    const std::int64_t tp = s.t[p];
    auto take = [&](Index j) {
      if (flag_different && s.flag[j] == s.flag[p]) return;
      scratch.v.push_back(s.v[j]);
      scratch.t.push_back(static_cast<double>(distance(s.t[j], tp)) / 1e9);
    };
    if (ascending) {
      const std::int64_t hi_time = saturating_add(tp, s.window);
      const auto first = with_forth ? std::lower_bound(tier2_t.begin(), tier2_t.end(),
                                                       saturating_sub(tp, s.window))
                                    : std::upper_bound(tier2_t.begin(), tier2_t.end(), tp);
      const auto last = std::upper_bound(first, tier2_t.end(), hi_time);
      for (auto it = first; it != last; ++it) take(tier2[it - tier2_t.begin()]);
    } else {
      const auto w = static_cast<std::uint64_t>(s.window);
      for (Index j : tier2) {
        if (distance(s.t[j], tp) > w) continue;
        if (!with_forth && !(s.t[j] > tp)) continue;
        take(j);
      }
    }
  };

  shared_pool().parallel_for(
      peaks.size(),
      [&](std::size_t begin, std::size_t end) {
        PeakScratch scratch;
        for (std::size_t k = begin; k < end; ++k) {
          collect(peaks[k], scratch);
          peak_features(s.v[peaks[k]], scratch, &out.data[k * kFeatures]);
        }
      },
      16);
  return out;
}

}  // namespace lumora::tradeflow
