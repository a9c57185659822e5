// Order-book index of the retreat-advance scans: price levels with time-sorted rows.
#include "book_index.hpp"

#include <algorithm>
#include <cmath>

namespace lumora::tradeflow::detail {

BookIndex::BookIndex(VectorView<const double> times, VectorView<const double> prices,
                     VectorView<const double> volumes, std::optional<double> min_volume) {
  const std::size_t m = static_cast<std::size_t>(times.size());
  std::vector<std::size_t> rows;
  rows.reserve(m);
  for (std::size_t r = 0; r < m; ++r) {
    const auto i = static_cast<std::ptrdiff_t>(r);
    if (std::isnan(times[i]) || std::isnan(prices[i])) continue;
    if (min_volume && !(volumes[i] >= *min_volume)) continue;
    rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
    const double pa = prices[static_cast<std::ptrdiff_t>(a)];
    const double pb = prices[static_cast<std::ptrdiff_t>(b)];
    if (pa != pb) return pa < pb;
    const double ta = times[static_cast<std::ptrdiff_t>(a)];
    const double tb = times[static_cast<std::ptrdiff_t>(b)];
    if (ta != tb) return ta < tb;
    return a < b;
  });
  sorted_row_ = rows;
  sorted_time_.resize(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto i = static_cast<std::ptrdiff_t>(rows[k]);
    sorted_time_[k] = times[i];
    if (k == 0 || prices[i] != level_price_.back()) {
      level_price_.push_back(prices[i]);
      level_begin_.push_back(k);
    }
  }
  level_begin_.push_back(rows.size());
  first_row_ = FirstIndexTree(std::move(rows), kNoRow);
}

BookIndex::Range BookIndex::levels_near_finite(double p, double tol) const {
  const auto lo = std::partition_point(level_price_.begin(), level_price_.end(),
                                       [&](double q) { return !(q - p > -tol); });
  const auto hi = std::partition_point(level_price_.begin(), level_price_.end(),
                                       [&](double q) { return q - p < tol; });
  if (hi <= lo) return {0, 0};
  return {static_cast<std::size_t>(lo - level_price_.begin()),
          static_cast<std::size_t>(hi - level_price_.begin())};
}

BookIndex::Range BookIndex::levels_near(double p, double tol) const {
  // |q - p| is infinite or NaN for every q when p is infinite: nothing is near.
  if (!std::isfinite(p)) return {0, 0};
  return levels_near_finite(p, tol);
}

std::size_t BookIndex::first_at_other_time(double p, double tol, double t) const {
  std::size_t best = kNoRow;
  const Range levels = levels_near(p, tol);
  for (std::size_t level = levels.begin; level < levels.end; ++level) {
    const Range rows = level_rows(level);
    const auto first = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.begin);
    const auto last = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.end);
    // the rows at time t are at the start (t = -inf) or the end (t = +inf) of the level
    const auto a = std::partition_point(first, last, [&](double q) { return q == t && t < 0; });
    const auto z = std::partition_point(a, last, [&](double q) { return !(q == t && t > 0); });
    if (a >= z) continue;
    best = std::min(best, first_row_.query(static_cast<std::size_t>(a - sorted_time_.begin()),
                                           static_cast<std::size_t>(z - sorted_time_.begin())));
  }
  return best;
}

std::size_t BookIndex::first_near(double p, double tol, double t, double window) const {
  // Against an infinite time every distance is infinite (or NaN at the same infinity), so only an
  // infinite window matches, and then every row at another time.
  if (!std::isfinite(t)) return window == HUGE_VAL ? first_at_other_time(p, tol, t) : kNoRow;
  // For a finite t, time - t rounds monotonically in time, so the rows of a level within the
  // window are one run of its time-sorted rows.
  std::size_t best = kNoRow;
  const Range levels = levels_near(p, tol);
  for (std::size_t level = levels.begin; level < levels.end; ++level) {
    const Range rows = level_rows(level);
    const auto first = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.begin);
    const auto last = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.end);
    const auto a = std::partition_point(first, last, [&](double q) { return q - t < -window; });
    const auto z = std::partition_point(first, last, [&](double q) { return q - t <= window; });
    if (a >= z) continue;
    best = std::min(best, first_row_.query(static_cast<std::size_t>(a - sorted_time_.begin()),
                                           static_cast<std::size_t>(z - sorted_time_.begin())));
  }
  return best;
}

std::size_t BookIndex::first_between(double p, double tol, double from, double to) const {
  std::size_t best = kNoRow;
  const Range levels = levels_near(p, tol);
  for (std::size_t level = levels.begin; level < levels.end; ++level) {
    const Range rows = level_rows(level);
    const auto first = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.begin);
    const auto last = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.end);
    const auto a = std::partition_point(first, last, [&](double q) { return q < from; });
    const auto z = std::partition_point(first, last, [&](double q) { return q <= to; });
    if (a >= z) continue;
    best = std::min(best, first_row_.query(static_cast<std::size_t>(a - sorted_time_.begin()),
                                           static_cast<std::size_t>(z - sorted_time_.begin())));
  }
  return best;
}

std::size_t BookIndex::closest_in_time(double p, double tol, double t) const {
  std::size_t best = kNoRow;
  double best_distance = 0.0;
  auto offer = [&](std::size_t row, double distance) {
    if (std::isnan(distance)) return;  // a row without a comparable time is never the closest
    if (best == kNoRow || distance < best_distance || (distance == best_distance && row < best)) {
      best = row;
      best_distance = distance;
    }
  };
  // Against an infinite time every comparable distance is infinite: the first row at another
  // time is the closest.
  if (!std::isfinite(t)) return first_at_other_time(p, tol, t);
  // Within a level the distance falls towards t and rises after it, so the closest rows form
  // one run around the first time at or after t.
  const Range levels = levels_near(p, tol);
  for (std::size_t level = levels.begin; level < levels.end; ++level) {
    const Range rows = level_rows(level);
    const auto first = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.begin);
    const auto last = sorted_time_.begin() + static_cast<std::ptrdiff_t>(rows.end);
    const std::size_t pos = static_cast<std::size_t>(
        std::partition_point(first, last, [&](double q) { return q < t; }) - sorted_time_.begin());
    auto distance = [&](std::size_t k) { return std::fabs(sorted_time_[k] - t); };
    double nearest = HUGE_VAL;
    if (pos > rows.begin) nearest = std::min(nearest, distance(pos - 1));
    if (pos < rows.end) nearest = std::min(nearest, distance(pos));
    for (std::size_t k = pos; k > rows.begin && distance(k - 1) == nearest; --k) {
      offer(sorted_row_[k - 1], nearest);
    }
    for (std::size_t k = pos; k < rows.end && distance(k) == nearest; ++k) {
      offer(sorted_row_[k], nearest);
    }
  }
  return best;
}

}  // namespace lumora::tradeflow::detail
