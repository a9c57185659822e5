// Large-order time gap. Each large row walks outwards through the rows that can count as its
// neighbours (the target rows, or only those of its own flag) instead of through every row, and
// skips whole runs of rejected rows at once, so rare targets or a filter that rejects almost
// everything cost no more than the neighbours actually collected.
#include "large_order_gap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <tuple>
#include <utility>

#include "kernels/common/errors.hpp"
#include "kernels/common/radix_sort.hpp"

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

// The large and small thresholds: the values at positions ceil(large_quantile * m) and
// floor(small_quantile * m) (capped) of the m non-NaN values in ascending order, as selections
// over a sorted copy would give them; NaN when every value is NaN. The values are counted by the
// top 16 bits of their order-preserving keys, and each position is then found among the values
// of its bucket only, which are usually all equal (round lots): a few sequential passes instead
// of selections over a copy of the whole column.
std::pair<double, double> thresholds(VectorView<const double> values, double large_quantile,
                                     double small_quantile) {
  const Index n = values.size();
  std::vector<std::uint32_t> count(std::size_t{1} << 16, 0);
  std::size_t m = 0;
  for (Index i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isnan(v)) continue;
    ++count[ascending_key(v) >> 48];
    ++m;
  }
  if (m == 0) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {none, none};
  }
  const auto dm = static_cast<double>(m);
  const std::size_t ranks[2] = {capped_index(std::ceil(large_quantile * dm), m),
                                capped_index(std::floor(small_quantile * dm), m)};
  // The bucket holding each rank, and the number of values in the buckets below it.
  std::size_t bucket[2];
  std::size_t below[2];
  for (int q = 0; q < 2; ++q) {
    std::size_t seen = 0;
    std::size_t b = 0;
    while (seen + count[b] <= ranks[q]) seen += count[b++];
    bucket[q] = b;
    below[q] = seen;
  }
  // One pass: whether each bucket holds a single value (-0.0 and 0.0 compare equal, and every
  // use of a threshold is a comparison).
  double first_seen[2] = {0.0, 0.0};
  bool seen_any[2] = {false, false};
  bool uniform[2] = {true, true};
  for (Index i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isnan(v)) continue;
    const std::size_t b = ascending_key(v) >> 48;
    for (int q = 0; q < 2; ++q) {
      if (b != bucket[q]) continue;
      if (!seen_any[q]) {
        first_seen[q] = v;
        seen_any[q] = true;
      } else if (v != first_seen[q]) {
        uniform[q] = false;
      }
    }
  }
  double out[2];
  for (int q = 0; q < 2; ++q) {
    if (uniform[q]) {
      out[q] = first_seen[q];
      continue;
    }
    std::vector<double> members;
    members.reserve(count[bucket[q]]);
    for (Index i = 0; i < n; ++i) {
      const double v = values[i];
      if (!std::isnan(v) && (ascending_key(v) >> 48) == bucket[q]) members.push_back(v);
    }
    const auto at = static_cast<Index>(ranks[q] - below[q]);
    std::nth_element(members.begin(), members.begin() + at, members.end());
    out[q] = members[static_cast<std::size_t>(at)];
  }
  return {out[0], out[1]};
}

// The mean of the `take` smallest gaps (NaN last), summed from -0.0 in ascending order. The gaps
// are collected nearest first on each side, so with rows in time order they are two ascending
// runs, merged here; otherwise they are sorted.
double mean_of_smallest(std::vector<double>& gaps, std::size_t before, std::size_t take) {
  // Whether gaps[from, to) ascend and hold no NaN.
  auto ascending = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (std::isnan(gaps[k]) || (k + 1 < to && !(gaps[k] <= gaps[k + 1]))) return false;
    }
    return true;
  };
  const std::size_t total = gaps.size();
  double sum = -0.0;
  if (ascending(0, before) && ascending(before, total)) {
    std::size_t a = 0;
    std::size_t b = before;
    for (std::size_t k = 0; k < take; ++k) {
      if (b == total || (a < before && gaps[a] <= gaps[b])) {
        sum += gaps[a++];
      } else {
        sum += gaps[b++];
      }
    }
  } else {
    std::partial_sort(gaps.begin(), gaps.begin() + static_cast<Index>(take), gaps.end(),
                      [](double x, double y) { return nan_last_less(x, y); });
    for (std::size_t k = 0; k < take; ++k) sum += gaps[k];
  }
  return sum / static_cast<double>(take);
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
  auto flag_of = [&](Index i) -> std::int64_t { return flags ? (*flags)[i] : 0; };

  // Thresholds from the ascending order of the volumes; only two order statistics are needed.
  // NaN volumes are missing values and take no part (the quantiles apply to the m numbers);
  // with no number the thresholds are NaN and no row is large.
  const auto [large_threshold, small_threshold] =
      thresholds(volumes, large_quantile, small_quantile);

  std::vector<char> is_large(un);
  for (Index i = 0; i < n; ++i)
    is_large[static_cast<std::size_t>(i)] = volumes[i] >= large_threshold;
  enum class Target { kLarge, kMid, kFull, kSmall };
  const Target target = large_to_large         ? Target::kLarge
                        : order_type == "mid"  ? Target::kMid
                        : order_type == "full" ? Target::kFull
                                               : Target::kSmall;
  auto is_target = [&](Index i) -> bool {
    const double v = volumes[i];
    switch (target) {
      case Target::kLarge:
        return is_large[static_cast<std::size_t>(i)];
      case Target::kMid:
        return small_threshold < v && v < large_threshold;
      case Target::kFull:
        return v < large_threshold;
      case Target::kSmall:
        break;
    }
    return v <= small_threshold;
  };
  const FlagFilter filter = parse_flag_filter(flag_filter);

  Candidates c;
  for (Index i = 0; i < n; ++i) {
    if (is_target(i)) c.rows.push_back(i);
  }
  std::vector<std::int64_t> flag;  // per row, only when flags are given
  if (flags) {
    flag.resize(un);
    for (Index i = 0; i < n; ++i) flag[static_cast<std::size_t>(i)] = (*flags)[i];
  }
  auto row_flag = [&](Index r) -> std::int64_t {
    return flags ? flag[static_cast<std::size_t>(r)] : 0;
  };
  if (filter == FlagFilter::kSame) {
    std::stable_sort(c.rows.begin(), c.rows.end(),
                     [&](Index a, Index b) { return row_flag(a) < row_flag(b); });
  }
  const std::size_t m = c.rows.size();
  // Times (seconds) and flags of the candidates by position, read in order by the scans.
  std::vector<double> ct(m);
  std::vector<std::int64_t> cf(flags ? m : 0);
  for (std::size_t p = 0; p < m; ++p) {
    ct[p] = exchtimes[c.rows[p]] / 1e9;
    if (flags) cf[p] = flag[static_cast<std::size_t>(c.rows[p])];
  }
  auto cand_flag = [&](Index p) -> std::int64_t {
    return flags ? cf[static_cast<std::size_t>(p)] : 0;
  };
  if (exclude_same_time) {
    runs(m, [&](std::size_t a, std::size_t b) { return ct[a] == ct[b]; }, c.time_lo, c.time_hi);
  }
  if (filter == FlagFilter::kDiff) {
    runs(
        m,
        [&](std::size_t a, std::size_t b) {
          return cand_flag(static_cast<Index>(a)) == cand_flag(static_cast<Index>(b));
        },
        c.flag_lo, c.flag_hi);
  }

  // Each side stops after `per_side` counted rows; at least one is taken even for 0.
  const std::int64_t per_side = std::max<std::int64_t>(near_number, 1);
  const auto keep = static_cast<std::uint64_t>(near_number);
  std::vector<double> result(un, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> gaps;
  // Without the "same" filter every large row searches the whole candidate list, and the rows
  // come in ascending order: the first candidate at or after the row only moves forward.
  std::size_t next = 0;
  for (std::size_t i = 0; i < un; ++i) {
    if (!is_large[i]) continue;
    const auto row = static_cast<Index>(i);
    const double ti = exchtimes[row] / 1e9;
    const std::int64_t fi = flag_of(row);
    // The stretch of candidate positions this row may use, and the first position after the
    // candidates before the row.
    Index lo = 0;
    Index hi = static_cast<Index>(m);
    Index before_end = 0;
    Index after_begin = 0;
    if (filter == FlagFilter::kSame) {
      const auto seg_begin =
          std::lower_bound(c.rows.begin(), c.rows.end(), fi,
                           [&](Index r, std::int64_t f) { return row_flag(r) < f; });
      const auto seg_end = std::upper_bound(
          seg_begin, c.rows.end(), fi, [&](std::int64_t f, Index r) { return f < row_flag(r); });
      lo = seg_begin - c.rows.begin();
      hi = seg_end - c.rows.begin();
      before_end = std::lower_bound(seg_begin, seg_end, row) - c.rows.begin();
      after_begin = std::upper_bound(seg_begin, seg_end, row) - c.rows.begin();
    } else {
      while (next < m && c.rows[next] < row) ++next;
      before_end = static_cast<Index>(next);
      after_begin = before_end + (next < m && c.rows[next] == row ? 1 : 0);
    }
    // Whether the candidate at position p fails the flag filter or the same-time exclusion.
    auto rejected = [&](Index p) -> bool {
      if (filter == FlagFilter::kDiff && cand_flag(p) == fi) return true;
      if (exclude_same_time && ct[static_cast<std::size_t>(p)] == ti) return true;
      return false;
    };

    gaps.clear();
    std::size_t before = 0;  // gaps[0, before) were collected before the row
    if (!only_after) {
      std::int64_t counted = 0;
      Index p = before_end - 1;
      while (p >= lo) {
        if (rejected(p)) {
          // Every row of the run in the scan direction is rejected for the same reason.
          p = (filter == FlagFilter::kDiff && cand_flag(p) == fi) ? c.flag_lo[p] - 1
                                                                  : c.time_lo[p] - 1;
          continue;
        }
        gaps.push_back(std::fabs(ct[static_cast<std::size_t>(p)] - ti));
        --p;
        if (++counted >= per_side) break;
      }
      before = gaps.size();
    }
    {
      std::int64_t counted = 0;
      Index p = after_begin;
      while (p < hi) {
        if (rejected(p)) {
          p = (filter == FlagFilter::kDiff && cand_flag(p) == fi) ? c.flag_hi[p] + 1
                                                                  : c.time_hi[p] + 1;
          continue;
        }
        gaps.push_back(std::fabs(ct[static_cast<std::size_t>(p)] - ti));
        ++p;
        if (++counted >= per_side) break;
      }
    }
    if (gaps.empty()) continue;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(gaps.size(), keep));
    if (take == 0) continue;
    result[i] = mean_of_smallest(gaps, before, take);
  }
  return result;
}

}  // namespace lumora::tradeflow
