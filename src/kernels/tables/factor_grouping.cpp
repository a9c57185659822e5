// Per-date factor grouping and per-date Spearman correlations. Observations are first grouped by
// date (input order kept within a date); each date is then an independent unit of work that
// writes only its own slots, so results do not depend on scheduling.
#include "factor_grouping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "key_hash.hpp"
#include "kernels/common/radix_sort.hpp"
#include "kernels/common/sort_key.hpp"

namespace lumora::tables {
namespace {

// Positions of the kept observations grouped by date: date g holds
// members[offsets[g] .. offsets[g + 1]) in input order; dates numbered by first appearance.
struct DateGroups {
  std::vector<std::int64_t> dates;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> members;
  std::size_t count() const { return dates.size(); }
};

template <class Keep>
DateGroups group_by_date(VectorView<const std::int64_t> dates, Keep keep) {
  const std::size_t n = static_cast<std::size_t>(dates.size());
  constexpr std::size_t kSkipped = static_cast<std::size_t>(-1);
  std::vector<std::size_t> group_of(n, kSkipped);
  DateGroups out;
  FlatMap<std::uint64_t, std::size_t, WordHash> index;
  // Long-format data usually comes sorted or blocked by date: reuse the previous row's group.
  bool have_last = false;
  std::int64_t last_date = 0;
  std::size_t last_group = 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep(i)) continue;
    const std::int64_t d = dates[static_cast<std::ptrdiff_t>(i)];
    if (!have_last || d != last_date) {
      auto [it, inserted] = index.try_emplace(static_cast<std::uint64_t>(d), out.dates.size());
      if (inserted) {
        out.dates.push_back(d);
        sizes.push_back(0);
      }
      have_last = true;
      last_date = d;
      last_group = it->second;
    }
    group_of[i] = last_group;
    ++sizes[last_group];
  }
  out.offsets.assign(out.dates.size() + 1, 0);
  for (std::size_t g = 0; g < out.dates.size(); ++g) out.offsets[g + 1] = out.offsets[g] + sizes[g];
  out.members.resize(out.offsets.back());
  std::vector<std::size_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (group_of[i] != kSkipped) out.members[next[group_of[i]]++] = i;
  }
  return out;
}

// Dates per task so that a task holds about this many observations.
std::size_t grain_for(const DateGroups& groups) {
  const std::size_t avg = groups.members.size() / std::max<std::size_t>(1, groups.count());
  return std::max<std::size_t>(1, 32768 / std::max<std::size_t>(1, avg));
}

// Fills rank[order[t]] with the average 1-based position of each run of exactly equal values
// along `order` (indices into `values`, sorted ascending).
void average_ranks(const std::vector<std::size_t>& order, const double* values, double* rank) {
  const std::size_t k = order.size();
  for (std::size_t s = 0; s < k;) {
    std::size_t e = s + 1;
    while (e < k && values[order[e]] == values[order[s]]) ++e;
    const double r = static_cast<double>(s + 1 + e) / 2.0;
    for (std::size_t t = s; t < e; ++t) rank[order[t]] = r;
    s = e;
  }
}

// Sorts 0..k-1 by value (stable).
void sort_order(const double* values, std::size_t k, std::vector<KeyedPosition>& keyed,
                std::vector<KeyedPosition>& scratch, std::vector<std::size_t>& order) {
  keyed.resize(k);
  for (std::size_t i = 0; i < k; ++i) keyed[i] = KeyedPosition{ascending_key(values[i]), i};
  radix_sort_by_key(keyed, scratch);
  order.resize(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = keyed[i].pos;
}

// Spearman correlation of one date's pairs. The low and high halves are ranked by filtering the
// full sorted orders, which keeps each half's values in stable sorted order without a new sort.
struct DateCorrelation {
  std::vector<double> x, y;  // ret, fac of the date's pairs in input order
  std::vector<KeyedPosition> keyed, scratch;
  std::vector<std::size_t> order_x, order_y, sub_order;
  std::vector<double> rank_x, rank_y;
  std::vector<unsigned char> in_subset;

  // The rank correlation over the pairs whose mask is set (all pairs when mask is null).
  double correlation(const unsigned char* mask) {
    const std::size_t n = x.size();
    std::size_t k = n;
    if (mask != nullptr) k = static_cast<std::size_t>(std::count(mask, mask + n, 1));
    if (k < 2) return std::nan("");
    rank_x.resize(n);
    rank_y.resize(n);
    ranks_of(order_x, x.data(), mask, rank_x.data());
    ranks_of(order_y, y.data(), mask, rank_y.data());
    double sxy = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (mask != nullptr && mask[i] == 0) continue;
      const double rx = rank_x[i];
      const double ry = rank_y[i];
      sxy += rx * ry;
      sx += rx;
      sy += ry;
      sxx += rx * rx;
      syy += ry * ry;
    }
    const double dk = static_cast<double>(k);
    const double product = (dk * sxx - sx * sx) * (dk * syy - sy * sy);
    if (product == 0.0) return std::nan("");
    return (dk * sxy - sx * sy) / std::sqrt(product);
  }

  void ranks_of(const std::vector<std::size_t>& order, const double* values,
                const unsigned char* mask, double* rank) {
    if (mask == nullptr) {
      average_ranks(order, values, rank);
      return;
    }
    sub_order.clear();
    for (std::size_t i : order) {
      if (mask[i] != 0) sub_order.push_back(i);
    }
    average_ranks(sub_order, values, rank);
  }

  void compute(double& full, double& low, double& high) {
    const std::size_t n = x.size();
    full = low = high = std::nan("");
    if (n <= 1) return;
    sort_order(x.data(), n, keyed, scratch, order_x);
    sort_order(y.data(), n, keyed, scratch, order_y);
    full = correlation(nullptr);
    const double m =
        n % 2 == 1 ? y[order_y[n / 2]] : (y[order_y[n / 2 - 1]] + y[order_y[n / 2]]) / 2.0;
    in_subset.resize(n);
    for (std::size_t i = 0; i < n; ++i) in_subset[i] = y[i] < m ? 1 : 0;
    low = correlation(in_subset.data());
    for (std::size_t i = 0; i < n; ++i) in_subset[i] = y[i] > m ? 1 : 0;
    high = correlation(in_subset.data());
  }
};

}  // namespace

std::vector<std::int32_t> factor_grouping(VectorView<const std::int64_t> dates,
                                          VectorView<const double> factors,
                                          std::uint32_t groups_num) {
  if (dates.size() != factors.size()) {
    throw ValueError("dates and factors must have the same length");
  }
  std::vector<std::int32_t> result(static_cast<std::size_t>(dates.size()), 0);
  const DateGroups groups = group_by_date(
      dates, [&](std::size_t i) { return !std::isnan(factors[static_cast<std::ptrdiff_t>(i)]); });
  if (groups_num == 0) return result;  // every label is 0
  const double g = static_cast<double>(groups_num);
  shared_pool().parallel_for(
      groups.count(),
      [&](std::size_t begin, std::size_t end) {
        std::vector<KeyedPosition> sorted, scratch;
        for (std::size_t d = begin; d < end; ++d) {
          const std::size_t first = groups.offsets[d];
          const std::size_t n = groups.offsets[d + 1] - first;
          sorted.resize(n);
          for (std::size_t k = 0; k < n; ++k) {
            const std::size_t pos = groups.members[first + k];
            sorted[k] =
                KeyedPosition{ascending_key(factors[static_cast<std::ptrdiff_t>(pos)]), pos};
          }
          radix_sort_by_key(sorted, scratch);  // members are in input order
          // per labels of 1, then per labels of 2, ... up to groups_num; groups_num after that.
          const double per_d = std::max(1.0, std::round(static_cast<double>(n) / g));
          const std::uint64_t per = static_cast<std::uint64_t>(per_d);
          for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t label = std::min<std::uint64_t>(k / per + 1, groups_num);
            result[sorted[k].pos] = static_cast<std::int32_t>(label);
          }
        }
      },
      grain_for(groups));
  return result;
}

std::tuple<std::vector<std::int64_t>, std::vector<double>, std::vector<double>, std::vector<double>>
factor_correlation_by_date(VectorView<const std::int64_t> dates, VectorView<const double> ret,
                           VectorView<const double> fac) {
  if (dates.size() != ret.size() || dates.size() != fac.size()) {
    throw ValueError("dates, ret, and fac must have the same length");
  }
  const DateGroups groups = group_by_date(dates, [&](std::size_t i) {
    const auto p = static_cast<std::ptrdiff_t>(i);
    return !std::isnan(ret[p]) && !std::isnan(fac[p]);
  });
  const std::size_t count = groups.count();
  std::vector<double> full(count), low(count), high(count);
  shared_pool().parallel_for(
      count,
      [&](std::size_t begin, std::size_t end) {
        DateCorrelation work;
        for (std::size_t d = begin; d < end; ++d) {
          const std::size_t first = groups.offsets[d];
          const std::size_t n = groups.offsets[d + 1] - first;
          work.x.resize(n);
          work.y.resize(n);
          for (std::size_t k = 0; k < n; ++k) {
            const auto pos = static_cast<std::ptrdiff_t>(groups.members[first + k]);
            work.x[k] = ret[pos];
            work.y[k] = fac[pos];
          }
          work.compute(full[d], low[d], high[d]);
        }
      },
      grain_for(groups));

  std::vector<std::size_t> by_date(count);
  std::iota(by_date.begin(), by_date.end(), std::size_t{0});
  std::sort(by_date.begin(), by_date.end(),
            [&](std::size_t a, std::size_t b) { return groups.dates[a] < groups.dates[b]; });
  std::vector<std::int64_t> out_dates(count);
  std::vector<double> out_full(count), out_low(count), out_high(count);
  for (std::size_t t = 0; t < count; ++t) {
    out_dates[t] = groups.dates[by_date[t]];
    out_full[t] = full[by_date[t]];
    out_low[t] = low[by_date[t]];
    out_high[t] = high[by_date[t]];
  }
  return {std::move(out_dates), std::move(out_full), std::move(out_low), std::move(out_high)};
}

}  // namespace lumora::tables
