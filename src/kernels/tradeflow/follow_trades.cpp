// Follow-trade grouping: volume sums and group numbers of repeated trades.
#include "follow_trades.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "kernels/common/deadline.hpp"
#include "kernels/tradeflow/checks.hpp"

namespace lumora::tradeflow {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTolerance = 1e-10;

// Prices and volumes repeat when they differ by less than the tolerance; NaN and infinities
// never match (the difference is NaN or infinite).
inline bool same(double a, double b) { return std::abs(a - b) < kTolerance; }

// Exchange nanoseconds to seconds; every window test works on these.
std::vector<double> to_seconds(VectorView<const double> times) {
  std::vector<double> secs(static_cast<std::size_t>(times.size()));
  for (std::ptrdiff_t i = 0; i < times.size(); ++i)
    secs[static_cast<std::size_t>(i)] = times[i] / 1e9;
  return secs;
}

std::vector<double> all_nan(std::size_t n) { return std::vector<double>(n, kNaN); }

// Blanks the rows whose volume is one of the most frequent volumes among the rows with a result.
// Returns false when the time budget ran out during the pass.
bool filter_frequent_volumes(std::vector<double>& result, VectorView<const double> volumes,
                             double filter_ratio, const Deadline& deadline) {
  const std::size_t n = result.size();
  // Distinct volumes (exact double equality) of the counted rows, ascending, with their counts.
  std::vector<double> counted;
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isnan(result[r])) counted.push_back(volumes[static_cast<std::ptrdiff_t>(r)]);
  }
  std::sort(counted.begin(), counted.end());
  std::vector<std::pair<double, std::size_t>> entries;
  for (double v : counted) {
    if (!entries.empty() && entries.back().first == v)
      ++entries.back().second;
    else
      entries.emplace_back(v, 1);
  }
  const std::size_t m = entries.size();

  std::vector<double> frequent;
  if (m > 0) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const double wanted = std::ceil(filter_ratio * static_cast<double>(m));
    std::size_t k = wanted >= static_cast<double>(m) ? m : static_cast<std::size_t>(wanted);
    k = std::max<std::size_t>(k, 1);
    for (std::size_t e = 0; e < k; ++e) frequent.push_back(entries[e].first);
    std::sort(frequent.begin(), frequent.end());
  }

  for (std::size_t r = 0; r < n; ++r) {
    if (deadline.limited() && r % 100 == 0 && deadline.expired()) return false;
    if (frequent.empty()) continue;
    const double v = volumes[static_cast<std::ptrdiff_t>(r)];
    if (std::isnan(v)) continue;
    // The distance to a sorted list grows monotonically away from v on each side, so the
    // nearest frequent volume below and above v decide the match.
    auto it = std::lower_bound(frequent.begin(), frequent.end(), v);
    bool hit =
        (it != frequent.end() && same(*it, v)) || (it != frequent.begin() && same(*(it - 1), v));
    if (hit) result[r] = kNaN;
  }
  return true;
}

// Shared scan of the grouping functions. `flag_ok(j, i)` adds the flag condition.
template <class FlagOk>
std::vector<std::int32_t> mark_groups(VectorView<const double> times,
                                      VectorView<const double> prices,
                                      VectorView<const double> volumes, double time_window,
                                      FlagOk flag_ok) {
  const std::ptrdiff_t n = times.size();
  const std::vector<double> secs = to_seconds(times);
  std::vector<std::int32_t> groups(static_cast<std::size_t>(n), 0);
  std::int32_t counter = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (groups[static_cast<std::size_t>(i)] != 0) continue;
    const double pi = prices[i];
    const double vi = volumes[i];
    // A non-finite price or volume matches nothing, not even the row itself.
    if (!std::isfinite(pi) || !std::isfinite(vi)) continue;
    const double ti = secs[static_cast<std::size_t>(i)];
    bool opened = false;
    for (std::ptrdiff_t j = i; j < n; ++j) {
      if (j > i && secs[static_cast<std::size_t>(j)] - ti > time_window) break;
      if (same(prices[j], pi) && same(volumes[j], vi) && flag_ok(j, i)) {
        if (!opened) {
          ++counter;
          opened = true;
        }
        groups[static_cast<std::size_t>(j)] = counter;
      }
    }
  }
  return groups;
}

}  // namespace

std::vector<double> follow_volume_sum_same_price(VectorView<const double> times,
                                                 VectorView<const double> prices,
                                                 VectorView<const double> volumes,
                                                 double time_window, bool check_price,
                                                 double filter_ratio,
                                                 std::optional<double> timeout_seconds) {
  const std::ptrdiff_t n = times.size();
  detail::require_rows("prices", prices.size(), n);
  detail::require_rows("volumes", volumes.size(), n);
  const std::size_t rows = static_cast<std::size_t>(n);

  const Deadline deadline(timeout_seconds);
  const std::vector<double> secs = to_seconds(times);
  std::vector<double> result(rows, kNaN);

  // Besides the test every 100 rows, every step of a follow scan counts against the budget: a
  // window can span the rest of the series.
  BudgetTicker tick(deadline);
  try {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      if (deadline.limited() && i % 100 == 0 && deadline.expired()) return all_nan(rows);
      if (i == n - 1) break;  // the last row has no followers: NaN
      const double pi = prices[i];
      const double vi = volumes[i];
      if (!std::isfinite(vi) || (check_price && !std::isfinite(pi))) continue;  // nothing matches
      const double ti = secs[static_cast<std::size_t>(i)];
      double sum = vi;
      bool matched = false;
      for (std::ptrdiff_t j = i + 1; j < n; ++j) {
        tick.step();
        if (secs[static_cast<std::size_t>(j)] - ti > time_window) break;
        if (check_price && !same(prices[j], pi)) continue;
        const double vj = volumes[j];
        if (!same(vj, vi)) continue;
        sum += vj;
        matched = true;
      }
      if (matched) result[static_cast<std::size_t>(i)] = sum;
    }
  } catch (const BudgetExpired&) {
    return all_nan(rows);
  }
  if (deadline.expired()) return all_nan(rows);

  if (filter_ratio > 0.0 && !filter_frequent_volumes(result, volumes, filter_ratio, deadline)) {
    return all_nan(rows);
  }
  return result;
}

std::vector<double> follow_volume_sum_same_price_and_flag(VectorView<const double> times,
                                                          VectorView<const double> prices,
                                                          VectorView<const double> volumes,
                                                          VectorView<const std::int64_t> flags,
                                                          double time_window) {
  const std::ptrdiff_t n = times.size();
  detail::require_rows("prices", prices.size(), n);
  detail::require_rows("volumes", volumes.size(), n);
  detail::require_rows("flags", flags.size(), n);

  const std::vector<double> secs = to_seconds(times);
  std::vector<double> result(static_cast<std::size_t>(n));
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double pi = prices[i];
    const double vi = volumes[i];
    const std::int64_t fi = flags[i];
    const double ti = secs[static_cast<std::size_t>(i)];
    double sum = vi;
    if (std::isfinite(pi) && std::isfinite(vi)) {
      for (std::ptrdiff_t j = i + 1; j < n; ++j) {
        if (secs[static_cast<std::size_t>(j)] - ti > time_window) break;
        if (same(prices[j], pi) && same(volumes[j], vi) && flags[j] == fi) sum += volumes[j];
      }
    }
    result[static_cast<std::size_t>(i)] = sum;
  }
  return result;
}

std::vector<std::int32_t> mark_follow_groups(VectorView<const double> times,
                                             VectorView<const double> prices,
                                             VectorView<const double> volumes, double time_window) {
  detail::require_rows("prices", prices.size(), times.size());
  detail::require_rows("volumes", volumes.size(), times.size());
  return mark_groups(times, prices, volumes, time_window,
                     [](std::ptrdiff_t, std::ptrdiff_t) { return true; });
}

std::vector<std::int32_t> mark_follow_groups_with_flag(VectorView<const double> times,
                                                       VectorView<const double> prices,
                                                       VectorView<const double> volumes,
                                                       VectorView<const std::int64_t> flags,
                                                       double time_window) {
  detail::require_rows("prices", prices.size(), times.size());
  detail::require_rows("volumes", volumes.size(), times.size());
  detail::require_rows("flags", flags.size(), times.size());
  return mark_groups(times, prices, volumes, time_window,
                     [&flags](std::ptrdiff_t j, std::ptrdiff_t i) { return flags[j] == flags[i]; });
}

}  // namespace lumora::tradeflow
