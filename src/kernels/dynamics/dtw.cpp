// Dynamic time warping: the reference recurrence, the two-row fast and super forms and the rolling
// form. Every form computes cells with the same step,
//   D[i][j] = |row[i-1] - col[j-1]| + min3(D[i-1][j-1], D[i][j-1], D[i-1][j]),
// where min3 ignores NaN. They differ in what the cells outside a band hold, their start values,
// how often they read the clock, and their shortcuts.
#include "kernels/dynamics/dtw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "kernels/common/deadline.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/common/format.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::dynamics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Clock-check periods: cell positions i*m + j for the reference and the fast form, running
// count of computed cells for the super form.
constexpr std::uint64_t kReferencePeriod = 100;
constexpr std::uint64_t kFastPeriod = 500;
constexpr std::uint64_t kSuperPeriod = 1000;

constexpr std::size_t kRollingThreads = 10;
constexpr double kRollingWindowSeconds = 1.0;
constexpr double kNanosPerMinute = 6e10;

// Thrown inside a computation when its budget has run out; the entry point turns it into the
// variant's ValueError (or, for a rolling window, into NaN).
struct Expired {
  double elapsed;
};

class Budget {
 public:
  explicit Budget(std::optional<double> seconds)
      : deadline_(seconds), seconds_(seconds.value_or(0.0)) {}

  bool limited() const { return deadline_.limited(); }

  // Expires when the elapsed time is strictly greater than the budget (never for a NaN budget).
  void check() const {
    if (!deadline_.limited()) return;
    const double elapsed = deadline_.elapsed_seconds();
    if (elapsed > seconds_) throw Expired{elapsed};
  }

 private:
  Deadline deadline_;
  double seconds_;
};

[[noreturn]] void raise_timeout(const char* prefix, const Expired& e) {
  throw ValueError(std::string(prefix) + "(" + plain_decimal(e.elapsed) + "s)");
}

// The smaller of two values, ignoring NaN (NaN only when both are NaN).
inline double nan_min(double a, double b) { return (b < a || a != a) ? b : a; }

// A series as a contiguous array: the view's own buffer when it is contiguous, else a copy.
class Contiguous {
 public:
  explicit Contiguous(VectorView<const double> v) : size_(static_cast<std::size_t>(v.size())) {
    if (v.contiguous() && v.stride_bytes() > 0) {
      data_ = v.data();
    } else {
      copy_ = v.to_vector();
      data_ = copy_.data();
    }
  }
  const double* data() const { return data_; }
  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const { return data_[i]; }

 private:
  std::vector<double> copy_;
  const double* data_ = nullptr;
  std::size_t size_;
};

bool any_nan(const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) return true;
  return false;
}
bool any_inf(const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isinf(x[i])) return true;
  return false;
}

// Whether a cost |a - b| can be NaN: a NaN element, or infinities on both sides (inf - inf).
// Without NaN costs no cell is ever NaN and the plain minimum equals the NaN-ignoring one.
bool costs_may_be_nan(const double* a, std::size_t n, const double* b, std::size_t m) {
  return any_nan(a, n) || any_nan(b, m) || (any_inf(a, n) && any_inf(b, m));
}

// Cells j in [lo, end) of one row; cur[lo - 1] is the left neighbour of the first one. Returns the
// running row minimum (a NaN cell never lowers it) when kTrackMin.
template <bool kNanAware, bool kTrackMin>
inline double compute_cells(double a, const double* __restrict col, const double* __restrict prev,
                            double* __restrict cur, std::size_t lo, std::size_t end,
                            double row_min) {
  double left = cur[lo - 1];
  for (std::size_t j = lo; j < end; ++j) {
    const double cost = std::fabs(a - col[j - 1]);
    double best;
    if constexpr (kNanAware) {
      best = nan_min(nan_min(prev[j - 1], left), prev[j]);
    } else {
      best = std::min(std::min(prev[j - 1], prev[j]), left);
    }
    left = cost + best;
    cur[j] = left;
    if constexpr (kTrackMin) row_min = std::min(row_min, left);
  }
  return row_min;
}

// Cells lo..hi (inclusive) of one row, reading the clock before every cell j whose position
// (base + j) is a multiple of `period`.
template <bool kNanAware, bool kTrackMin>
double compute_row(double a, const double* col, const double* prev, double* cur, std::size_t lo,
                   std::size_t hi, const Budget& budget, std::uint64_t base, std::uint64_t period,
                   double row_min = kInf) {
  const std::size_t end = hi + 1;
  if (!budget.limited()) {
    return compute_cells<kNanAware, kTrackMin>(a, col, prev, cur, lo, end, row_min);
  }
  std::size_t j = lo;
  while (j < end) {
    const std::uint64_t offset = (base + j % period) % period;
    if (offset == 0) budget.check();
    const std::size_t next = j + static_cast<std::size_t>(offset == 0 ? period : period - offset);
    const std::size_t stop = std::min(end, next);
    row_min = compute_cells<kNanAware, kTrackMin>(a, col, prev, cur, j, stop, row_min);
    j = stop;
  }
  return row_min;
}

// (i * m) mod period without overflow.
std::uint64_t position_base(std::size_t i, std::size_t m, std::uint64_t period) {
  return (i % period) * (m % period) % period;
}

// First and last column of row i under a band of radius r (1-based, clipped to 1..m).
std::pair<std::size_t, std::size_t> band_range(std::size_t i, std::size_t m, std::size_t r) {
  const std::size_t lo = i > r ? std::max<std::size_t>(i - r, 1) : 1;
  const std::size_t hi = std::min(m, i + r);
  return {lo, hi};
}

// The reference recurrence on the full (n + 1) x (m + 1) cost matrix, of which only two rows are
// kept (the result needs nothing else, and memory stays O(m) however long the series). The cells
// just outside the band are reset to +inf, so every cell reads exactly what the full matrix would
// hold. Cells outside the band are not visited: the clock is read once per row and at the in-band
// positions i * m + j that are multiples of 100.
template <bool kNanAware>
double reference_rows(const Contiguous& a, const Contiguous& b, std::optional<std::size_t> radius,
                      const Budget& budget) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<double> prev(m + 1, kInf), cur(m + 1, kInf);
  prev[0] = 0.0;
  budget.check();
  for (std::size_t i = 1; i <= n; ++i) {
    budget.check();
    const auto [lo, hi] =
        radius ? band_range(i, m, *radius) : std::pair<std::size_t, std::size_t>{1, m};
    if (lo > hi) {
      // This row and every later one lie wholly outside the band (or there are no columns).
      budget.check();
      return kInf;
    }
    cur[0] = kInf;
    cur[lo - 1] = kInf;
    compute_row<kNanAware, false>(a[i - 1], b.data(), prev.data(), cur.data(), lo, hi, budget,
                                  position_base(i, m, kReferencePeriod), kReferencePeriod);
    if (hi < m) cur[hi + 1] = kInf;
    std::swap(prev, cur);
  }
  budget.check();
  return prev[m];
}

// The fast form's rolling rows: the buffers are not cleared between rows, so a cell left of a
// band reads what its buffer held two rows earlier. Under a band of radius r > 0 the first row and
// the first column start from cumulative costs.
template <bool kNanAware>
double fast_rows(const double* a, std::size_t n, const double* b, std::size_t m,
                 std::optional<std::size_t> radius, const Budget& budget, std::vector<double>& prev,
                 std::vector<double>& cur) {
  prev.assign(m + 1, kInf);
  cur.assign(m + 1, kInf);
  prev[0] = 0.0;
  const std::size_t r = radius.value_or(0);
  const bool start_values = radius && r > 0;
  if (start_values) {
    double acc = 0.0;
    const std::size_t top = std::min(m, r);
    for (std::size_t k = 1; k <= top; ++k) {
      acc += std::fabs(a[0] - b[k - 1]);
      prev[k] = acc;
    }
  }
  budget.check();
  double column_acc = 0.0;
  for (std::size_t i = 1; i <= n; ++i) {
    budget.check();
    if (start_values && i <= r) {
      column_acc += std::fabs(a[i - 1] - b[0]);
      cur[0] = column_acc;
    } else {
      cur[0] = kInf;
    }
    const auto [lo, hi] = radius ? band_range(i, m, r) : std::pair<std::size_t, std::size_t>{1, m};
    if (lo > hi) {
      // Rows beyond m + r have no cell in the band, so the last cell is unreachable.
      budget.check();
      return kInf;
    }
    compute_row<kNanAware, false>(a[i - 1], b, prev.data(), cur.data(), lo, hi, budget,
                                  position_base(i, m, kFastPeriod), kFastPeriod);
    std::swap(prev, cur);
  }
  budget.check();
  return prev[m];
}

double fast_attempt(const Contiguous& a, const Contiguous& b, std::optional<std::size_t> radius,
                    const Budget& budget, bool nan_aware, std::vector<double>& prev,
                    std::vector<double>& cur) {
  return nan_aware
             ? fast_rows<true>(a.data(), a.size(), b.data(), b.size(), radius, budget, prev, cur)
             : fast_rows<false>(a.data(), a.size(), b.data(), b.size(), radius, budget, prev, cur);
}

// The super form's rows: every row starts with cur[0] = +inf; the clock is read before every
// 1000th computed cell; with a threshold, a row whose minimum exceeds it ends the computation.
template <bool kNanAware>
double super_rows(const Contiguous& a, const Contiguous& b, std::size_t r,
                  std::optional<double> threshold, const Budget& budget) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<double> prev(m + 1, kInf), cur(m + 1, kInf);
  prev[0] = 0.0;
  budget.check();
  std::uint64_t computed = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = kInf;
    const auto [lo, hi] = band_range(i, m, r);
    double row_min = kInf;
    if (lo <= hi) {
      // The cell at column j is computed cell number computed + 1 + (j - lo).
      const std::uint64_t base =
          ((computed + 1) % kSuperPeriod + kSuperPeriod - lo % kSuperPeriod) % kSuperPeriod;
      if (threshold) {
        row_min = compute_row<kNanAware, true>(a[i - 1], b.data(), prev.data(), cur.data(), lo, hi,
                                               budget, base, kSuperPeriod);
      } else {
        compute_row<kNanAware, false>(a[i - 1], b.data(), prev.data(), cur.data(), lo, hi, budget,
                                      base, kSuperPeriod);
      }
      computed += hi - lo + 1;
    }
    if (threshold && row_min > *threshold) return kInf;
    std::swap(prev, cur);
  }
  return prev[m];
}

// Replaces each value by its z-score against the population mean and standard deviation.
void z_normalise(std::vector<double>& x, double mean, double sd) {
  for (double& v : x) v = (v - mean) / sd;
}

double mean_of(const std::vector<double>& x) {
  double sum = 0.0;
  for (double v : x) sum += v;
  return sum / static_cast<double>(x.size());
}

double population_variance(const std::vector<double>& x, double mean) {
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return ss / static_cast<double>(x.size());
}

bool non_decreasing(VectorView<const double> t) {
  for (std::ptrdiff_t i = 1; i < t.size(); ++i)
    if (!(t[i - 1] <= t[i])) return false;
  return true;
}

}  // namespace

double dtw_distance(VectorView<const double> s1, VectorView<const double> s2,
                    std::optional<std::uint32_t> radius, std::optional<double> timeout_seconds) {
  const Budget budget(timeout_seconds);
  const Contiguous a(s1), b(s2);
  std::optional<std::size_t> r;
  if (radius) r = *radius;
  try {
    return costs_may_be_nan(a.data(), a.size(), b.data(), b.size())
               ? reference_rows<true>(a, b, r, budget)
               : reference_rows<false>(a, b, r, budget);
  } catch (const Expired& e) {
    raise_timeout("DTW距离计算超时", e);
  }
}

double fast_dtw_distance(VectorView<const double> s1, VectorView<const double> s2,
                         std::optional<std::uint32_t> radius,
                         std::optional<double> timeout_seconds) {
  const Budget budget(timeout_seconds);  // shared by every widening attempt
  const Contiguous a(s1), b(s2);
  const std::size_t n = a.size(), m = b.size();
  if (n == 0 || m == 0) return kNaN;
  const bool nan_aware = costs_may_be_nan(a.data(), n, b.data(), m);
  std::vector<double> prev, cur;
  try {
    if (!radius) return fast_attempt(a, b, std::nullopt, budget, nan_aware, prev, cur);
    std::size_t last = *radius;
    double result = fast_attempt(a, b, last, budget, nan_aware, prev, cur);
    if (!std::isinf(result)) return result;
    const std::size_t longest = std::max(n, m);
    for (const std::size_t candidate : {longest / 4, longest / 2, longest}) {
      if (candidate <= last) continue;
      last = candidate;
      result = fast_attempt(a, b, candidate, budget, nan_aware, prev, cur);
      if (!std::isinf(result)) return result;
    }
    return result;
  } catch (const Expired& e) {
    raise_timeout("快速DTW距离计算超时", e);
  }
}

double super_dtw_distance(VectorView<const double> s1, VectorView<const double> s2,
                          std::optional<std::uint32_t> radius,
                          std::optional<double> timeout_seconds, bool lower_bound_pruning,
                          std::optional<double> early_termination_threshold) {
  const Budget budget(timeout_seconds);
  if (s1.size() == 0 || s2.size() == 0) return 0.0;
  // Rows run over the shorter series (s1 on equal lengths).
  const bool swap = s1.size() > s2.size();
  const Contiguous a(swap ? s2 : s1), b(swap ? s1 : s2);
  const std::size_t n = a.size(), m = b.size();
  if (lower_bound_pruning && early_termination_threshold) {
    const double bound = std::fabs(a[0] - b[0]) + std::fabs(a[n - 1] - b[m - 1]);
    if (bound > *early_termination_threshold) return kInf;
  }
  const std::size_t r = radius ? static_cast<std::size_t>(*radius) : m;
  try {
    return costs_may_be_nan(a.data(), n, b.data(), m)
               ? super_rows<true>(a, b, r, early_termination_threshold, budget)
               : super_rows<false>(a, b, r, early_termination_threshold, budget);
  } catch (const Expired& e) {
    raise_timeout("超级DTW距离计算超时", e);
  }
}

std::vector<double> rolling_dtw_distance(VectorView<const double> son,
                                         VectorView<const double> dragon,
                                         VectorView<const double> exchtime, double minute_back) {
  if (son.size() != exchtime.size()) throw ValueError("son和exchtime长度必须相同");
  const std::size_t n = static_cast<std::size_t>(son.size());
  std::vector<double> result(n, kNaN);
  if (n == 0 || dragon.size() < 2) return result;

  std::vector<double> templ = dragon.to_vector();
  {
    const double mean = mean_of(templ);
    z_normalise(templ, mean, std::sqrt(population_variance(templ, mean)));
  }
  const std::size_t m = templ.size();
  const bool templ_nonfinite = any_nan(templ.data(), m) || any_inf(templ.data(), m);
  const double span = minute_back * kNanosPerMinute;
  // Over ascending times the window of k is the run of indices from the first time above the
  // lower end up to k; otherwise every earlier index is scanned.
  const bool sorted = non_decreasing(exchtime);

  std::optional<ThreadPool> pool;
  try {
    pool.emplace(kRollingThreads);
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("Failed to create thread pool: ") + e.what());
  }
  const std::size_t grain = std::max<std::size_t>(1, std::min<std::size_t>(256, n / 400));
  pool->parallel_for(
      n,
      [&](std::size_t begin, std::size_t end) {
        std::vector<double> window, prev, cur;
        for (std::size_t k = begin; k < end; ++k) {
          const double t = exchtime[static_cast<std::ptrdiff_t>(k)];
          const double lower = t - span;
          window.clear();
          if (sorted) {
            std::size_t lo = 0, hi = k + 1;  // first index with a time above `lower`
            while (lo < hi) {
              const std::size_t mid = lo + (hi - lo) / 2;
              if (lower < exchtime[static_cast<std::ptrdiff_t>(mid)]) {
                hi = mid;
              } else {
                lo = mid + 1;
              }
            }
            for (std::size_t i = lo; i <= k; ++i)
              window.push_back(son[static_cast<std::ptrdiff_t>(i)]);
          } else {
            for (std::size_t i = 0; i <= k; ++i) {
              const double ti = exchtime[static_cast<std::ptrdiff_t>(i)];
              if (lower < ti && ti <= t) window.push_back(son[static_cast<std::ptrdiff_t>(i)]);
            }
          }
          if (window.size() < 2) continue;
          const double mean = mean_of(window);
          const double var = population_variance(window, mean);
          if (!(var > 0.0)) continue;
          z_normalise(window, mean, std::sqrt(var));
          const bool nan_aware = templ_nonfinite || any_nan(window.data(), window.size()) ||
                                 any_inf(window.data(), window.size());
          const Budget budget(kRollingWindowSeconds);
          try {
            result[k] = nan_aware ? fast_rows<true>(window.data(), window.size(), templ.data(), m,
                                                    std::nullopt, budget, prev, cur)
                                  : fast_rows<false>(window.data(), window.size(), templ.data(), m,
                                                     std::nullopt, budget, prev, cur);
          } catch (const Expired&) {
            // A window over its budget stays NaN.
          }
        }
      },
      grain);
  return result;
}

}  // namespace lumora::dynamics
