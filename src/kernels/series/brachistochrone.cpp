// Brachistochrone curves: fit a cycloid x = xL + R(t - sin t), y = yL + s*R(1 - cos t) through
// two points, then invert x(t) by bisection for each requested x.
#include "brachistochrone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>

#include "kernels/common/deadline.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/common/format.hpp"

namespace lumora::series {
namespace {

using Index = std::ptrdiff_t;
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Points are evaluated this many at a time between two budget checks.
constexpr Index kBatch = 10;

// The optional time budget. A check throws RuntimeError naming the stage that ran out.
class Budget {
 public:
  explicit Budget(std::optional<double> seconds) : deadline_(seconds) {}

  bool expired() const { return deadline_.expired(); }

  void check(const char* stage) const {
    if (!deadline_.expired()) return;
    throw RuntimeError(std::string("计算超时: ") + stage + " (耗时 " +
                       plain_decimal(deadline_.elapsed_seconds()) + "秒)");
  }

 private:
  Deadline deadline_;
};

// The two endpoints ordered by x, and the cycloid's vertical direction.
struct Geometry {
  double xl, yl, xr, yr;
  double dx, dy, length;
  double sign;  // +1 when the right point is higher, else -1 (a level pair included)

  Geometry(double x1, double y1, double x2, double y2) {
    if (x2 < x1) {
      xl = x2, yl = y2, xr = x1, yr = y1;
    } else {
      xl = x1, yl = y1, xr = x2, yr = y2;
    }
    dx = xr - xl;
    dy = yr - yl;
    length = std::sqrt(dx * dx + dy * dy);
    sign = dy > 0 ? 1.0 : -1.0;
  }

  // Squared miss of the cycloid (radius r, end angle t) at the right endpoint.
  double error(double r, double t) const {
    const double ex = r * (t - std::sin(t)) - dx;
    const double ey = std::fabs(dy) - r * (1.0 - std::cos(t));
    return ex * ex + ey * ey;
  }

  double y_at(double r, double theta) const { return yl + sign * r * (1.0 - std::cos(theta)); }
};

struct Fit {
  double r;
  double theta;
};

// Pattern search on (R, Theta): each coordinate steps up or down when that beats the error at
// the start of the iteration, else its step halves.
Fit pattern_search(const Geometry& g, const Budget& budget) {
  double r = g.length / 2.0;
  double step_r = 0.1 * r;
  double theta = kPi;
  double step_t = 0.1;
  for (int iter = 0; iter < 100; ++iter) {
    budget.check("优化R和theta参数时超时");
    const double e0 = g.error(r, theta);
    if (e0 > g.error(r + step_r, theta)) {
      r = r + step_r;
    } else if (e0 > g.error(r - step_r, theta)) {
      r = r - step_r;
    } else {
      step_r /= 2.0;
    }
    // Both trials compare with the error at the start of the iteration.
    if (e0 > g.error(r, theta + step_t)) {
      theta = theta + step_t;
    } else if (e0 > g.error(r, theta - step_t)) {
      theta = theta - step_t;
    } else {
      step_t /= 2.0;
    }
    if (step_r < 1e-6 && step_t < 1e-6) break;
  }
  return {r, theta};
}

inline double penalty(double r, double theta, double amount) {
  return (r <= 0.0 || theta <= 0.0) ? amount : 0.0;
}

// Gradient descent with forward differences from one start point.
Fit gradient_fit(const Geometry& g, const Budget& budget, Fit start) {
  double r = start.r;
  double theta = start.theta;
  for (int i = 0; i < 200; ++i) {
    budget.check("约束优化超时");
    const double e0 = g.error(r, theta) + (r <= 0.0 ? 1e6 : 0.0);
    const double h = 1e-8;
    const double rate = 0.01 / (1.0 + 0.001 * i);
    const double e_r = g.error(r + h, theta) + penalty(r + h, theta, 1e6);
    const double e_t = g.error(r, theta + h) + penalty(r, theta + h, 1e6);
    const double next_r = std::max(r - rate * (e_r - e0) / h, 1e-6);
    const double next_t = std::min(std::max(theta - rate * (e_t - e0) / h, 1e-6), 2.0 * kPi);
    if (e0 > g.error(next_r, next_t) + (next_t <= 0.0 ? 1e6 : 0.0)) {
      r = next_r;
      theta = next_t;
    }
    if (e0 < 1e-10) break;
  }
  return {r, theta};
}

// A longer search from ten start points: 100 small gradient steps, then a shrinking pattern of
// eight candidate moves. Returns nothing when the budget runs out (the caller keeps its fit).
std::optional<Fit> refine(const Geometry& g, const Budget& budget) {
  const double len = g.length;
  const std::array<Fit, 10> starts = {{{0.5 * len, kPi},
                                       {len, 1.5 * kPi},
                                       {0.7 * len, 1.2 * kPi},
                                       {1.5 * len, 0.8 * kPi},
                                       {0.3 * len, 2.0 * kPi},
                                       {2.0 * len, 0.6 * kPi},
                                       {0.5 * len, 1.8 * kPi},
                                       {1.2 * len, kPi},
                                       {0.1 * len, 3.0 * kPi},
                                       {3.0 * len, 0.4 * kPi}}};
  constexpr double kMaxTheta = 3.0 * kPi;
  std::optional<Fit> best;
  double best_error = 0.0;
  for (const Fit& start : starts) {
    double r = start.r;
    double theta = start.theta;
    for (int j = 0; j < 500; ++j) {
      if (budget.expired()) return std::nullopt;
      const double e0 = g.error(r, theta) + penalty(r, theta, 1e10);
      if (j < 100) {
        const double h = 1e-10;
        const double rate = 0.001 / (1.0 + 1e-4 * j);
        const double e_t = g.error(r, theta + h) + penalty(r, theta + h, 1e10);
        const double e_r = g.error(r + h, theta) + penalty(r + h, theta, 1e10);
        const double next_t = std::min(std::max(theta - rate * (e_t - e0) / h, 1e-8), kMaxTheta);
        const double next_r = std::max(r - rate * (e_r - e0) / h, 1e-8);
        if (e0 > g.error(next_r, next_t) + (next_t <= 0.0 ? 1e10 : 0.0)) {
          r = next_r;
          theta = next_t;
        }
      } else {
        const double s = 0.1 * (1.0 - j / 500.0);
        const std::array<Fit, 8> moves = {{{r * (1 + s), theta},
                                           {r * (1 - s), theta},
                                           {r, theta * (1 + s)},
                                           {r, theta * (1 - s)},
                                           {(1 + s) * r, (1 + s) * theta},
                                           {(1 - s) * r, (1 - s) * theta},
                                           {(1 + s / 2) * r, (1 - s / 2) * theta},
                                           {(1 - s / 2) * r, (1 + s / 2) * theta}}};
        for (const Fit& m : moves) {
          const double cand_t = std::min(std::max(m.theta, 1e-8), kMaxTheta);
          const double cand_r = std::max(m.r, 1e-8);
          if (g.error(cand_r, cand_t) + (cand_t <= 0.0 ? 1e10 : 0.0) < e0) {
            r = cand_r;
            theta = cand_t;
            break;
          }
        }
      }
      if (e0 < 1e-12) break;
    }
    const double final_error = g.error(r, theta) + penalty(r, theta, 1e10);
    if (!best || final_error < best_error) {  // ties keep the earlier start
      best = Fit{r, theta};
      best_error = final_error;
    }
  }
  return best;
}

Fit multi_start_fit(const Geometry& g, const Budget& budget) {
  const double len = g.length;
  const std::array<Fit, 4> starts = {
      {{0.5 * len, kPi}, {len, 1.5 * kPi}, {0.7 * len, 1.2 * kPi}, {1.5 * len, 0.8 * kPi}}};
  Fit best = starts[0];
  double best_error = std::numeric_limits<double>::infinity();
  for (const Fit& start : starts) {
    const Fit fit = gradient_fit(g, budget, start);
    const double final_error = g.error(fit.r, fit.theta) + penalty(fit.r, fit.theta, 1e6);
    if (final_error < best_error) {
      best = fit;
      best_error = final_error;
    }
  }
  const double best_miss = std::sqrt(g.error(best.r, best.theta));
  if (best_miss > 0.001) {
    if (const std::optional<Fit> refined = refine(g, budget)) {
      if (!(std::sqrt(g.error(refined->r, refined->theta)) > best_miss)) best = *refined;
    }
  }
  return best;
}

// Degenerate endpoint pairs need no fit. Returns true when `out` has been filled.
bool degenerate(const Geometry& g, VectorView<const double> xs, std::vector<double>& out) {
  constexpr double kTiny = 1e-12;
  const bool flat_x = std::fabs(g.dx) < kTiny;
  const bool flat_y = std::fabs(g.dy) < kTiny;
  const Index n = xs.size();
  if (flat_x && flat_y) {
    std::fill(out.begin(), out.end(), g.yl);
    return true;
  }
  if (flat_x) {  // vertical: only the common x has a value, the midpoint
    for (Index i = 0; i < n; ++i) {
      if (std::fabs(xs[i] - g.xl) < kTiny) out[static_cast<std::size_t>(i)] = g.yl + g.dy / 2.0;
    }
    return true;
  }
  if (flat_y) {  // horizontal: a level line between the endpoints
    for (Index i = 0; i < n; ++i) {
      if (g.xl <= xs[i] && xs[i] <= g.xr) out[static_cast<std::size_t>(i)] = g.yl;
    }
    return true;
  }
  return false;
}

}  // namespace

std::vector<double> brachistochrone_curve(double x1, double y1, double x2, double y2,
                                          VectorView<const double> x_series,
                                          std::optional<double> timeout_seconds) {
  const Budget budget(timeout_seconds);
  budget.check("最速曲线计算超时");
  const Index n = x_series.size();
  std::vector<double> out(static_cast<std::size_t>(n), kNaN);
  const Geometry g(x1, y1, x2, y2);
  const Fit fit = pattern_search(g, budget);

  for (Index start = 0; start < n; start += kBatch) {
    budget.check("最速曲线计算超时");
    const Index end = std::min(n, start + kBatch);
    for (Index i = start; i < end; ++i) {
      const double d = x_series[i] - g.xl;
      if (d < 0.0 || d > g.dx) continue;
      double lo = 0.0;
      double hi = fit.theta;
      double theta = 0.0;
      bool solved = false;
      for (int it = 0; it < 50; ++it) {
        budget.check("求解theta时超时");
        const double mid = (lo + hi) / 2.0;
        const double f = fit.r * (mid - std::sin(mid));
        if (std::fabs(f - d) < 1e-6) {
          theta = mid;
          solved = true;
          break;
        }
        if (d > f) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      if (!solved) {
        theta = (lo + hi) / 2.0;
        // Accept a bisection that ran out of steps only when it still lands within ~1e-5.
        if (!(std::fabs(fit.r * (theta - std::sin(theta)) - d) < 9.999999999999999e-6)) continue;
      }
      out[static_cast<std::size_t>(i)] = g.y_at(fit.r, theta);
    }
  }
  return out;
}

std::vector<double> brachistochrone_curve_v2(double x1, double y1, double x2, double y2,
                                             VectorView<const double> x_series,
                                             std::optional<double> timeout_seconds) {
  const Budget budget(timeout_seconds);
  const Index n = x_series.size();
  std::vector<double> out(static_cast<std::size_t>(n), kNaN);
  const Geometry g(x1, y1, x2, y2);
  if (degenerate(g, x_series, out)) return out;

  budget.check("修正版最速曲线计算超时");
  const Fit fit = multi_start_fit(g, budget);
  const double reach = fit.r * (fit.theta - std::sin(fit.theta));

  for (Index start = 0; start < n; start += kBatch) {
    budget.check("修正版最速曲线计算超时");
    const Index end = std::min(n, start + kBatch);
    for (Index i = start; i < end; ++i) {
      const double x = x_series[i];
      double& value = out[static_cast<std::size_t>(i)];
      // The endpoints are pinned exactly.
      if (std::fabs(x - g.xl) < 1e-12) {
        value = g.yl;
        continue;
      }
      if (std::fabs(x - g.xr) < 1e-12) {
        value = g.yr;
        continue;
      }
      const double d = x - g.xl;
      // A NaN x has no place on the curve (the bisection below would otherwise drift to the
      // left endpoint and report its y).
      if (std::isnan(d) || d < 0.0 || d > g.dx) continue;
      double theta = fit.theta;  // at or beyond the fitted arc's reach: its end angle
      if (d < reach) {
        double lo = 0.0;
        double hi = fit.theta;
        bool solved = false;
        for (int it = 0; it < 100; ++it) {
          budget.check("约束theta求解超时");
          const double mid = (lo + hi) / 2.0;
          const double f = fit.r * (mid - std::sin(mid));
          if (std::fabs(f - d) < 1e-12) {
            theta = mid;
            solved = true;
            break;
          }
          if (f < d) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        if (!solved) theta = (lo + hi) / 2.0;
      }
      value = g.y_at(fit.r, theta);
    }
  }
  return out;
}

}  // namespace lumora::series
