// Large-order time gap. Each large row walks outwards through the rows that can count as its
// neighbours (the target rows, or only those of its own flag) instead of through every row, and
// skips whole runs of rejected rows at once, so rare targets or a filter that rejects almost
// everything cost no more than the neighbours actually collected.
#include "large_order_gap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::tradeflow {
namespace {

using Index = std::ptrdiff_t;

// Ascending order with NaN after every number (a strict weak order, unlike plain `<`).
inline bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// A quantile position x converted saturating (negative or NaN gives 0) and capped at n-1.
std::size_t capped_index(double x, std::size_t n) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(x);
}

enum class FlagFilter { kIgnore, kSame, kDiff };

FlagFilter parse_flag_filter(const std::string& s) {
  if (s == "same") return FlagFilter::kSame;
  if (s == "diff") return FlagFilter::kDiff;
  return FlagFilter::kIgnore;
}

// The rows a large row may take as neighbours, in the order its scans walk them, with the runs
// that a scan can skip in one step.
struct Candidates {
  std::vector<Index> rows;     // target rows; with "same", grouped by flag, each group by row
  std::vector<Index> time_lo;  // first position of the run of equal times at p
  std::vector<Index> time_hi;  // last position of that run
  std::vector<Index> flag_lo;  // first position of the run of equal flags at p ("diff")
  std::vector<Index> flag_hi;  // last position of that run
};

// Fills lo/hi with the bounds of maximal runs of positions p-1, p for which same(p-1, p) holds.
template <class Same>
void runs(std::size_t m, Same same, std::vector<Index>& lo, std::vector<Index>& hi) {
  lo.assign(m, 0);
  hi.assign(m, 0);
  for (std::size_t p = 0; p < m; ++p) {
    lo[p] = p > 0 && same(p - 1, p) ? lo[p - 1] : static_cast<Index>(p);
  }
  for (std::size_t p = m; p-- > 0;) {
    hi[p] = p + 1 < m && same(p, p + 1) ? hi[p + 1] : static_cast<Index>(p);
  }
}

}  // namespace

std::vector<double> large_order_nearby_small_order_time_gap(
    VectorView<const double> volumes, VectorView<const double> exchtimes, double large_quantile,
    double small_quantile, std::int64_t near_number, bool exclude_same_time,
    const std::string& order_type, std::optional<VectorView<const std::int64_t>> flags,
    const std::string& flag_filter, bool only_after, bool large_to_large) {
  const Index n = volumes.size();
  if (n == 0) return {};
  if (exchtimes.size() != n) throw ValueError("volumes和exchtimes的长度必须一致");
  if (flags && flags->size() != n) throw ValueError("flags的长度必须与volumes和exchtimes一致");
  // A negative count has no meaning as a number of neighbours.
  if (near_number < 0) throw ValueError("near_number不能为负数");

  const auto un = static_cast<std::size_t>(n);
  std::vector<double> t(un), v(un);
  std::vector<std::int64_t> flag(un, 0);
  for (Index i = 0; i < n; ++i) {
    t[i] = exchtimes[i] / 1e9;
    v[i] = volumes[i];
    if (flags) flag[i] = (*flags)[i];
  }

  // Thresholds from the ascending order of the volumes; only two order statistics are needed.
  // NaN volumes are missing values and take no part (the quantiles apply to the m numbers);
  // with no number the thresholds are NaN and no row is large.
  std::vector<double> sorted;
  sorted.reserve(un);
  for (double x : v) {
    if (!std::isnan(x)) sorted.push_back(x);
  }
  double large_threshold = std::numeric_limits<double>::quiet_NaN();
  double small_threshold = large_threshold;
  if (const std::size_t m = sorted.size(); m > 0) {
    const auto dm = static_cast<double>(m);
    const std::size_t large_at = capped_index(std::ceil(large_quantile * dm), m);
    const std::size_t small_at = capped_index(std::floor(small_quantile * dm), m);
    std::nth_element(sorted.begin(), sorted.begin() + large_at, sorted.end());
    large_threshold = sorted[large_at];
    std::nth_element(sorted.begin(), sorted.begin() + small_at, sorted.end());
    small_threshold = sorted[small_at];
  }

  std::vector<char> is_large(un);
  for (std::size_t i = 0; i < un; ++i) is_large[i] = v[i] >= large_threshold;
  auto is_target = [&](std::size_t i) -> bool {
    if (large_to_large) return is_large[i];
    if (order_type == "mid") return small_threshold < v[i] && v[i] < large_threshold;
    if (order_type == "full") return v[i] < large_threshold;
    return v[i] <= small_threshold;
  };
  const FlagFilter filter = parse_flag_filter(flag_filter);

  Candidates c;
  for (std::size_t i = 0; i < un; ++i) {
    if (is_target(i)) c.rows.push_back(static_cast<Index>(i));
  }
  if (filter == FlagFilter::kSame) {
    std::stable_sort(c.rows.begin(), c.rows.end(),
                     [&](Index a, Index b) { return flag[a] < flag[b]; });
  }
  const std::size_t m = c.rows.size();
  if (exclude_same_time) {
    runs(
        m, [&](std::size_t a, std::size_t b) { return t[c.rows[a]] == t[c.rows[b]]; }, c.time_lo,
        c.time_hi);
  }
  if (filter == FlagFilter::kDiff) {
    runs(
        m, [&](std::size_t a, std::size_t b) { return flag[c.rows[a]] == flag[c.rows[b]]; },
        c.flag_lo, c.flag_hi);
  }

  // Each side stops after `per_side` counted rows; at least one is taken even for 0.
  const std::int64_t per_side = std::max<std::int64_t>(near_number, 1);
  const auto keep = static_cast<std::uint64_t>(near_number);
  std::vector<double> result(un, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> gaps;
  for (std::size_t i = 0; i < un; ++i) {
    if (!is_large[i]) continue;
    const double ti = t[i];
    const std::int64_t fi = flag[i];
    // The stretch of candidate positions this row may use.
    auto seg_begin = c.rows.begin();
    auto seg_end = c.rows.end();
    if (filter == FlagFilter::kSame) {
      seg_begin = std::lower_bound(c.rows.begin(), c.rows.end(), fi,
                                   [&](Index r, std::int64_t f) { return flag[r] < f; });
      seg_end = std::upper_bound(seg_begin, c.rows.end(), fi,
                                 [&](std::int64_t f, Index r) { return f < flag[r]; });
    }
    const Index lo = seg_begin - c.rows.begin();
    const Index hi = seg_end - c.rows.begin();
    const auto row = static_cast<Index>(i);
    // Whether the candidate at position p fails the flag filter or the same-time exclusion.
    auto rejected = [&](Index p) -> bool {
      const Index r = c.rows[p];
      if (filter == FlagFilter::kDiff && flag[r] == fi) return true;
      if (exclude_same_time && t[r] == ti) return true;
      return false;
    };

    gaps.clear();
    if (!only_after) {
      std::int64_t counted = 0;
      Index p = std::lower_bound(seg_begin, seg_end, row) - c.rows.begin() - 1;
      while (p >= lo) {
        if (rejected(p)) {
          // Every row of the run in the scan direction is rejected for the same reason.
          const Index r = c.rows[p];
          p = (filter == FlagFilter::kDiff && flag[r] == fi) ? c.flag_lo[p] - 1 : c.time_lo[p] - 1;
          continue;
        }
        gaps.push_back(std::fabs(t[c.rows[p]] - ti));
        --p;
        if (++counted >= per_side) break;
      }
    }
    {
      std::int64_t counted = 0;
      Index p = std::upper_bound(seg_begin, seg_end, row) - c.rows.begin();
      while (p < hi) {
        if (rejected(p)) {
          const Index r = c.rows[p];
          p = (filter == FlagFilter::kDiff && flag[r] == fi) ? c.flag_hi[p] + 1 : c.time_hi[p] + 1;
          continue;
        }
        gaps.push_back(std::fabs(t[c.rows[p]] - ti));
        ++p;
        if (++counted >= per_side) break;
      }
    }
    if (gaps.empty()) continue;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(gaps.size(), keep));
    if (take == 0) continue;
    std::partial_sort(gaps.begin(), gaps.begin() + static_cast<Index>(take), gaps.end(),
                      nan_last_less);
    double sum = -0.0;
    for (std::size_t k = 0; k < take; ++k) sum += gaps[k];
    result[i] = sum / static_cast<double>(take);
  }
  return result;
}

}  // namespace lumora::tradeflow
