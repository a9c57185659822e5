// Half-extreme and half-energy times: reference, fast (bisection) and parallel searches.
#include "half_extreme.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kernels/common/deadline.hpp"
#include "kernels/common/thread_pool.hpp"
#include "kernels/tradeflow/checks.hpp"

namespace lumora::tradeflow {
namespace {

using Index = std::ptrdiff_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The series of one call: seconds and prices, indexed by row.
struct Series {
  std::vector<double> secs;
  VectorView<const double> prices;
  Index n = 0;

  double t(Index i) const { return secs[static_cast<std::size_t>(i)]; }
  double p(Index i) const { return prices[i]; }
};

Series make_series(VectorView<const double> times, VectorView<const double> prices) {
  detail::require_rows("prices", prices.size(), times.size());
  Series s;
  s.n = times.size();
  s.prices = prices;
  s.secs.resize(static_cast<std::size_t>(s.n));
  for (Index i = 0; i < s.n; ++i) s.secs[static_cast<std::size_t>(i)] = times[i] / 1e9;
  return s;
}

// What a row does once its largest rise (up) and fall (down) are known.
struct Target {
  enum Kind { kSearch, kNaN, kWindow } kind;
  bool rising = false;
  double value = 0.0;  // relative change the crossing must reach
};

Target choose_target(double up, double down, Direction direction) {
  switch (direction) {
    case Direction::kRise:
      if (up <= 0) return {Target::kNaN};
      return {Target::kSearch, true, up * 0.5};
    case Direction::kFall:
      if (down <= 0) return {Target::kNaN};
      return {Target::kSearch, false, -down * 0.5};
    case Direction::kEither:
      break;
  }
  const double m = std::max(up, down);
  if (m <= 0) return {Target::kWindow};
  if (up > down) return {Target::kSearch, true, m * 0.5};
  return {Target::kSearch, false, -m * 0.5};  // equal moves search the fall
}

// Folds one relative change into the running extremes.
inline void track(double r, double& up, double& down) {
  if (r > up)
    up = r;
  else if (r < -down)
    down = -r;
}

inline bool reaches(double r, const Target& target) {
  return target.rising ? r >= target.value : r <= target.value;
}

// Reference row: linear scans from i itself; only a difference above the window ends them.
// Every scan step counts against the budget: a window can span the rest of the series.
double reference_row(const Series& s, Index i, double window, Direction direction,
                     BudgetTicker& tick) {
  const double pi = s.p(i);
  if (!std::isfinite(pi)) return kNaN;
  const double ti = s.t(i);
  double up = 0.0;
  double down = 0.0;
  for (Index j = i; j < s.n; ++j) {
    tick.step();
    if (s.t(j) - ti > window) break;
    const double pj = s.p(j);
    if (!std::isfinite(pj)) continue;
    track((pj - pi) / pi, up, down);
  }
  const Target target = choose_target(up, down, direction);
  if (target.kind == Target::kNaN) return kNaN;
  if (target.kind == Target::kWindow) return window;
  for (Index j = i; j < s.n; ++j) {
    tick.step();
    if (s.t(j) - ti > window) break;
    const double pj = s.p(j);
    if (!std::isfinite(pj)) continue;
    if (reaches((pj - pi) / pi, target)) return s.t(j) - ti;
  }
  return window;
}

// A later row ends the fast window when its difference is above the window or NaN. Written as
// the negation of that test (not as `d <= window`) so that a NaN window ends nothing.
inline bool ends_window(double d, double window) { return d > window || std::isnan(d); }

// Exclusive end of the fast window of row i: the first later row that ends it.
Index window_end(const Series& s, Index i, double window, BudgetTicker& tick) {
  const double ti = s.t(i);
  Index j = i + 1;
  while (j < s.n && !ends_window(s.t(j) - ti, window)) {
    tick.step();
    ++j;
  }
  return j;
}

// With finite, non-decreasing times a row's window ends no earlier than its predecessor's
// (t_j - t_i only shrinks as i moves right, and rounded subtraction keeps that order), so all
// ends come from one forward sweep.
bool ascending_finite(const Series& s) {
  for (Index i = 0; i < s.n; ++i) {
    if (!std::isfinite(s.t(i)) || (i > 0 && s.t(i) < s.t(i - 1))) return false;
  }
  return true;
}

std::vector<Index> sweep_window_ends(const Series& s, double window) {
  std::vector<Index> ends(static_cast<std::size_t>(s.n));
  Index j = 0;
  for (Index i = 0; i < s.n; ++i) {
    j = std::max(j, i + 1);
    while (j < s.n && !ends_window(s.t(j) - s.t(i), window)) ++j;
    ends[static_cast<std::size_t>(i)] = j;
  }
  return ends;
}

// Largest relative rise (up) and fall (down) of row i over the rows i+1 .. end-1.
struct Moves {
  double up = 0.0;
  double down = 0.0;
};

Moves moves_by_scan(const Series& s, Index i, Index end, BudgetTicker& tick) {
  Moves m;
  const double pi = s.p(i);
  for (Index j = i + 1; j < end; ++j) {
    tick.step();
    const double pj = s.p(j);
    if (std::isfinite(pj)) track((pj - pi) / pi, m.up, m.down);
  }
  return m;
}

// Highest and lowest finite price of every row's window (NaN when the window has none), by
// monotone queues over rows [first, last). Valid when the window ends do not decrease; a chunk
// can start anywhere, so chunks run independently.
void sliding_extremes(const Series& s, const std::vector<Index>& ends, Index first, Index last,
                      std::vector<double>& highs, std::vector<double>& lows) {
  std::vector<Index> maxq;
  std::vector<Index> minq;
  std::size_t max_head = 0;
  std::size_t min_head = 0;
  Index next = first + 1;
  for (Index i = first; i < last; ++i) {
    for (const Index e = ends[static_cast<std::size_t>(i)]; next < e; ++next) {
      const double pn = s.p(next);
      if (!std::isfinite(pn)) continue;
      while (maxq.size() > max_head && s.p(maxq.back()) <= pn) maxq.pop_back();
      maxq.push_back(next);
      while (minq.size() > min_head && s.p(minq.back()) >= pn) minq.pop_back();
      minq.push_back(next);
    }
    while (max_head < maxq.size() && maxq[max_head] <= i) ++max_head;
    while (min_head < minq.size() && minq[min_head] <= i) ++min_head;
    const std::size_t k = static_cast<std::size_t>(i);
    highs[k] = max_head < maxq.size() ? s.p(maxq[max_head]) : kNaN;
    lows[k] = min_head < minq.size() ? s.p(minq[min_head]) : kNaN;
  }
}

// The relative change is monotone in the other price (rounded subtraction and division by a
// fixed base keep order), so the window's extreme prices give exactly the extreme changes.
Moves moves_from_extremes(double pi, double high, double low) {
  Moves m;
  if (std::isnan(high)) return m;  // no finite price in the window
  const double rise = (pi > 0 ? high - pi : low - pi) / pi;
  const double fall = (pi > 0 ? low - pi : high - pi) / pi;
  m.up = std::max(0.0, rise);
  m.down = std::max(0.0, -fall);
  return m;
}

// Window ends (and, where they never decrease, window extremes) of every row, computed before
// the rows' entries.
struct Windows {
  std::vector<Index> ends;
  std::vector<double> highs;
  std::vector<double> lows;
  bool has_extremes = false;

  Moves moves(const Series& s, Index i, BudgetTicker& tick) const {
    if (!has_extremes) return moves_by_scan(s, i, ends[static_cast<std::size_t>(i)], tick);
    const std::size_t k = static_cast<std::size_t>(i);
    return moves_from_extremes(s.p(i), highs[k], lows[k]);
  }
};

enum class Variant { kFast, kSuper };

// Fast and parallel rows over the window rows i+1 .. end-1.
double bisect_row(const Series& s, Index i, const Windows& windows, double window,
                  Direction direction, Variant variant, BudgetTicker& tick) {
  const double pi = s.p(i);
  if (!std::isfinite(pi)) return kNaN;
  const Index end = windows.ends[static_cast<std::size_t>(i)];
  if (end <= i + 1) return window;
  // A zero base price gives no relative change at all.
  const Moves m = pi != 0.0 ? windows.moves(s, i, tick) : Moves{};
  const Target target = choose_target(m.up, m.down, direction);
  if (target.kind == Target::kNaN) return kNaN;
  if (target.kind == Target::kWindow) return window;

  // Leftmost qualifying row that the bisection meets; exact when qualification is monotone.
  Index lo = i + 1;
  Index hi = end - 1;
  Index found = -1;
  const bool skip_left = variant == Variant::kSuper && !target.rising;
  while (lo <= hi) {
    const Index mid = lo + (hi - lo) / 2;
    const double pm = s.p(mid);
    if (!std::isfinite(pm)) {
      if (skip_left)
        hi = mid - 1;
      else
        lo = mid + 1;
      continue;
    }
    if (reaches((pm - pi) / pi, target)) {
      found = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (found < 0 && variant == Variant::kSuper) {
    for (Index j = i + 1; j < end; ++j) {
      tick.step();
      const double pj = s.p(j);
      if (std::isfinite(pj) && reaches((pj - pi) / pi, target)) {
        found = j;
        break;
      }
    }
  }
  return found < 0 ? window : s.t(found) - s.t(i);
}

// Builds the windows of all rows; `pool` (may be null) spreads the per-row work. Throws
// BudgetExpired when the budget runs out during the per-row window scans.
Windows build_windows(const Series& s, double window, const Deadline& deadline, ThreadPool* pool) {
  constexpr std::size_t kGrain = 4096;
  const std::size_t n = static_cast<std::size_t>(s.n);
  Windows w;
  if (ascending_finite(s)) {
    w.ends = sweep_window_ends(s, window);
  } else {
    w.ends.resize(n);
    auto fill = [&](std::size_t b, std::size_t e) {
      BudgetTicker tick(deadline);
      for (std::size_t i = b; i < e; ++i) {
        w.ends[i] = window_end(s, static_cast<Index>(i), window, tick);
      }
    };
    if (pool != nullptr)
      pool->parallel_for(n, fill, kGrain);
    else
      fill(0, n);
  }
  if (!std::is_sorted(w.ends.begin(), w.ends.end())) return w;
  w.highs.resize(n);
  w.lows.resize(n);
  w.has_extremes = true;
  if (pool == nullptr) {
    sliding_extremes(s, w.ends, 0, s.n, w.highs, w.lows);
  } else {
    const std::size_t chunks = std::max<std::size_t>(1, std::min(n / kGrain, pool->size() * 4));
    pool->for_each_index(chunks, [&](std::size_t c) {
      sliding_extremes(s, w.ends, static_cast<Index>(c * n / chunks),
                       static_cast<Index>((c + 1) * n / chunks), w.highs, w.lows);
    });
  }
  return w;
}

// What the half-energy rows share: next_finite[j] is the first row at or after j whose price is
// finite (n when none), so that runs of missing prices are skipped in one step; with finite,
// ascending times first_far[i] is the first row after i at least a window away, and it never
// moves left as i grows, so one sweep finds them all.
struct EnergyRows {
  std::vector<Index> next_finite;
  std::vector<Index> first_far;  // empty when times are not finite and ascending

  EnergyRows(const Series& s, double window) : next_finite(static_cast<std::size_t>(s.n) + 1, s.n) {
    for (Index j = s.n - 1; j >= 0; --j) {
      next_finite[static_cast<std::size_t>(j)] =
          std::isfinite(s.p(j)) ? j : next_finite[static_cast<std::size_t>(j) + 1];
    }
    if (!ascending_finite(s)) return;
    first_far.resize(static_cast<std::size_t>(s.n));
    Index j = 0;
    for (Index i = 0; i < s.n; ++i) {
      j = std::max(j, i + 1);
      while (j < s.n && !(s.t(j) - s.t(i) >= window)) ++j;
      first_far[static_cast<std::size_t>(i)] = j;
    }
  }

  // End row of row i: the first later row at least a window away (or with a NaN difference)
  // whose price is finite; -1 when there is none.
  Index end_row(const Series& s, Index i, double window, BudgetTicker& tick) const {
    if (!first_far.empty()) {
      const Index j = next_finite[static_cast<std::size_t>(first_far[static_cast<std::size_t>(i)])];
      return j < s.n ? j : -1;
    }
    const double ti = s.t(i);
    for (Index j = i + 1; j < s.n; ++j) {
      tick.step();
      if (!std::isfinite(s.p(j))) {
        j = next_finite[static_cast<std::size_t>(j)];
        if (j >= s.n) break;
      }
      const double d = s.t(j) - ti;
      if (d >= window || std::isnan(d)) return j;
    }
    return -1;
  }
};

double energy_row(const Series& s, const EnergyRows& shared, Index i, double window,
                  Direction direction, BudgetTicker& tick) {
  const double pi = s.p(i);
  if (!std::isfinite(pi)) return kNaN;
  if (i == s.n - 1) return 0.0;
  const double ti = s.t(i);
  const Index end = shared.end_row(s, i, window, tick);
  if (end < 0) return 0.0;
  const double change = s.p(end) - pi;
  if (direction == Direction::kRise && change <= 0) return 0.0;
  if (direction == Direction::kFall && change >= 0) return 0.0;
  const double energy = std::abs(change) / pi;
  if (energy <= 0) return 0.0;
  const double half = energy * 0.5;
  for (Index k = i + 1; k < s.n; ++k) {
    tick.step();
    if (s.t(k) - ti > window) break;
    const double pk = s.p(k);
    if (!std::isfinite(pk)) continue;
    if (std::abs(pk - pi) / pi >= half) return s.t(k) - ti;
  }
  return window;
}

std::vector<double> all_nan(Index n) {
  return std::vector<double>(static_cast<std::size_t>(n), kNaN);
}

// The common frame of the sequential functions: the clock is tested before every row whose index
// is a multiple of `check_every`, inside the rows' scans, and once more after the last row.
// `setup(series)` prepares what the rows share and returns the function computing row i.
template <class Setup>
std::vector<double> run_rows(VectorView<const double> times, VectorView<const double> prices,
                             double window, std::optional<double> timeout_seconds,
                             Index check_every, Setup setup) {
  const Deadline deadline(timeout_seconds);
  const Series s = make_series(times, prices);
  std::vector<double> result(static_cast<std::size_t>(s.n), window);
  if (deadline.expired()) return all_nan(s.n);
  auto row = setup(s);
  BudgetTicker tick(deadline);
  try {
    for (Index i = 0; i < s.n; ++i) {
      if (deadline.limited() && i % check_every == 0 && deadline.expired()) return all_nan(s.n);
      result[static_cast<std::size_t>(i)] = row(i, tick);
    }
  } catch (const BudgetExpired&) {
    return all_nan(s.n);
  }
  if (deadline.expired()) return all_nan(s.n);
  return result;
}

}  // namespace

Direction parse_direction(std::string_view text) {
  if (text == "pos") return Direction::kRise;
  if (text == "neg") return Direction::kFall;
  return Direction::kEither;
}

std::vector<double> half_extreme_time(VectorView<const double> times,
                                      VectorView<const double> prices, double time_window,
                                      Direction direction, std::optional<double> timeout_seconds) {
  return run_rows(times, prices, time_window, timeout_seconds, 100, [&](const Series& s) {
    return [&s, time_window, direction](Index i, BudgetTicker& tick) {
      return reference_row(s, i, time_window, direction, tick);
    };
  });
}

std::vector<double> fast_half_extreme_time(VectorView<const double> times,
                                           VectorView<const double> prices, double time_window,
                                           Direction direction,
                                           std::optional<double> timeout_seconds) {
  const Deadline deadline(timeout_seconds);
  const Series s = make_series(times, prices);
  if (deadline.expired()) return all_nan(s.n);
  std::vector<double> result(static_cast<std::size_t>(s.n), time_window);
  try {
    const Windows windows = build_windows(s, time_window, deadline, nullptr);
    BudgetTicker tick(deadline);
    for (Index i = 0; i < s.n; ++i) {
      if (deadline.limited() && i % 20 == 0 && deadline.expired()) return all_nan(s.n);
      result[static_cast<std::size_t>(i)] =
          bisect_row(s, i, windows, time_window, direction, Variant::kFast, tick);
    }
  } catch (const BudgetExpired&) {
    return all_nan(s.n);
  }
  if (deadline.expired()) return all_nan(s.n);
  return result;
}

std::vector<double> half_energy_time(VectorView<const double> times,
                                     VectorView<const double> prices, double time_window,
                                     Direction direction, std::optional<double> timeout_seconds) {
  return run_rows(times, prices, time_window, timeout_seconds, 100, [&](const Series& s) {
    return [&s, shared = EnergyRows(s, time_window), time_window, direction](
               Index i, BudgetTicker& tick) {
      return energy_row(s, shared, i, time_window, direction, tick);
    };
  });
}

std::vector<double> super_half_extreme_time(VectorView<const double> times,
                                            VectorView<const double> prices, double time_window,
                                            Direction direction,
                                            std::optional<double> timeout_seconds) {
  constexpr Index kBlock = 512;
  const Deadline deadline(timeout_seconds);
  const Series s = make_series(times, prices);
  const Index n = s.n;
  std::vector<double> result(static_cast<std::size_t>(n), time_window);
  if (deadline.expired()) return all_nan(n);
  if (n == 0) return result;

  ThreadPool& pool = shared_pool();
  Windows windows;
  try {
    windows = build_windows(s, time_window, deadline, &pool);
  } catch (const BudgetExpired&) {
    return all_nan(n);
  }
  if (deadline.expired()) return all_nan(n);

  // Rows are handed out in blocks of 512 in ascending order. Each block starts with a look at
  // the stop flag and the clock, and rows whose index is a multiple of 100 look at the clock
  // again. All blocks go to the pool as one job, so the threads are woken and joined once per
  // call instead of once per block; every row writes only its own entry, so the result does not
  // depend on which thread ran which block.
  std::atomic<bool> stop{false};
  const auto blocks = static_cast<std::size_t>((n + kBlock - 1) / kBlock);
  pool.parallel_for(blocks, [&](std::size_t first_block, std::size_t end_block) {
    BudgetTicker tick(deadline);
    try {
      for (std::size_t blk = first_block; blk < end_block; ++blk) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (deadline.expired()) {
          stop = true;
          return;
        }
        const Index block = static_cast<Index>(blk) * kBlock;
        const Index block_end = std::min(n, block + kBlock);
        for (Index i = block; i < block_end; ++i) {
          if (stop.load(std::memory_order_relaxed)) return;
          if (deadline.limited() && i % 100 == 0 && deadline.expired()) {
            stop = true;
            return;
          }
          result[static_cast<std::size_t>(i)] =
              bisect_row(s, i, windows, time_window, direction, Variant::kSuper, tick);
        }
      }
    } catch (const BudgetExpired&) {
      stop = true;
    }
  });
  if (stop.load() || deadline.expired()) return all_nan(n);
  return result;
}

}  // namespace lumora::tradeflow
