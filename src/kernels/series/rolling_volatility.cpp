// Rolling dispersion of log returns on sub-sampled backward windows.
#include "rolling_volatility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::series {
namespace {

using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52

// Shared frame of the rolling measures: validation, the NaN prefix, windows of a single sample
// (`single` is written there), and the log returns. `compute(step_returns, span, step, c, out)`
// then fills every position i >= span - 1 from its window's c returns
// step_returns[i - span + 1 + k * step], k = 0 … c - 1.
template <class Compute>
std::vector<double> rolling_measure(VectorView<const double> x, std::uint32_t lookback,
                                    std::uint32_t interval, std::uint32_t min_periods,
                                    double single, Compute compute) {
  if (interval == 0) throw ValueError("interval 必须大于 0");
  const Index n = x.size();
  std::vector<double> out(static_cast<std::size_t>(n), kNaN);
  const Index span = static_cast<Index>(lookback);
  if (lookback == 0 || span > n) return out;

  const Index step = static_cast<Index>(interval);
  const Index samples = (span - 1) / step + 1;
  const Index needed = std::max<Index>(min_periods, 1);
  if (samples < needed) return out;
  if (samples == 1) {
    std::fill(out.begin() + (span - 1), out.end(), single);
    return out;
  }

  // The return between positions a and a + step is the same in every window that samples both,
  // so each is taken once; windows then read every step-th of them.
  std::vector<double> step_returns(static_cast<std::size_t>(n - step));
  for (Index a = 0; a + step < n; ++a) {
    step_returns[static_cast<std::size_t>(a)] = std::log(x[a + step] / x[a]);
  }
  compute(step_returns, span, step, samples - 1, out);
  return out;
}

// Mean and population variance (second pass around the mean) of every window's returns, handed
// to `finish(mean, variance)`. Neighbouring windows are processed kBlock at a time, one lane
// each: every lane still adds its own returns in sample order, so the sums are exactly those of
// one window after another, while the lanes give the processor independent work.
template <class Finish>
auto moment_windows(Finish finish) {
  return [finish](const std::vector<double>& r, Index span, Index step, Index c,
                  std::vector<double>& out) {
    constexpr Index kBlock = 8;
    const Index n = static_cast<Index>(out.size());
    const double count = static_cast<double>(c);
    for (Index i0 = span - 1; i0 < n; i0 += kBlock) {
      const Index lanes = std::min(kBlock, n - i0);
      const double* base = r.data() + (i0 - span + 1);
      double sum[kBlock] = {};
      double mean[kBlock];
      double sq[kBlock] = {};
      if (lanes == kBlock) {
        for (Index k = 0; k < c; ++k) {
          const double* v = base + k * step;
          for (Index b = 0; b < kBlock; ++b) sum[b] += v[b];
        }
        for (Index b = 0; b < kBlock; ++b) mean[b] = sum[b] / count;
        for (Index k = 0; k < c; ++k) {
          const double* v = base + k * step;
          for (Index b = 0; b < kBlock; ++b) {
            const double d = v[b] - mean[b];
            sq[b] += d * d;
          }
        }
      } else {
        for (Index b = 0; b < lanes; ++b) {
          for (Index k = 0; k < c; ++k) sum[b] += base[b + k * step];
          mean[b] = sum[b] / count;
          for (Index k = 0; k < c; ++k) {
            const double d = base[b + k * step] - mean[b];
            sq[b] += d * d;
          }
        }
      }
      for (Index b = 0; b < lanes; ++b) {
        out[static_cast<std::size_t>(i0 + b)] = finish(mean[b], sq[b] / count);
      }
    }
  };
}

// Collects every window's returns into a scratch list in sample order for `measure(returns)`.
template <class Measure>
auto each_window(Measure measure) {
  return [measure](const std::vector<double>& r, Index span, Index step, Index c,
                   std::vector<double>& out) {
    std::vector<double> returns(static_cast<std::size_t>(c));
    for (Index i = span - 1; i < static_cast<Index>(out.size()); ++i) {
      const Index first = i - span + 1;
      for (Index k = 0; k < c; ++k) {
        returns[static_cast<std::size_t>(k)] = r[static_cast<std::size_t>(first + k * step)];
      }
      out[static_cast<std::size_t>(i)] = measure(returns);
    }
  };
}

}  // namespace

std::vector<double> rolling_volatility(VectorView<const double> prices, std::uint32_t lookback,
                                       std::uint32_t interval, std::uint32_t min_periods) {
  return rolling_measure(prices, lookback, interval, min_periods, 0.0,
                         moment_windows([](double, double var) {
                           // A NaN variance (non-positive or NaN prices) also gives 0.0.
                           return var > 0.0 ? std::sqrt(var) : 0.0;
                         }));
}

std::vector<double> rolling_cv(VectorView<const double> values, std::uint32_t lookback,
                               std::uint32_t interval, std::uint32_t min_periods) {
  return rolling_measure(values, lookback, interval, min_periods, 0.0,
                         moment_windows([](double mean, double var) {
                           if (std::fabs(mean) < kEpsilon) return kNaN;
                           return var > 0.0 ? std::sqrt(var) / std::fabs(mean) : 0.0;
                         }));
}

std::vector<double> rolling_qcv(VectorView<const double> values, std::uint32_t lookback,
                                std::uint32_t interval, std::uint32_t min_periods) {
  // A single sample has no returns and so no median: such windows stay NaN.
  return rolling_measure(
      values, lookback, interval, min_periods, kNaN, each_window([](std::vector<double>& r) {
        // NaN returns go last so that the sort sees a strict weak order.
        const auto finite_end =
            std::partition(r.begin(), r.end(), [](double v) { return !std::isnan(v); });
        std::sort(r.begin(), finite_end);
        const std::size_t c = r.size();
        const double median = c % 2 == 1 ? r[c / 2] : (r[c / 2 - 1] + r[c / 2]) * 0.5;
        if (std::fabs(median) < kEpsilon) return kNaN;
        double q1, q3;
        if (c % 4 != 0) {
          q1 = r[c / 4];
          q3 = r[3 * c / 4];
        } else {
          q1 = (r[c / 4 - 1] + r[c / 4]) * 0.5;
          q3 = (r[3 * c / 4 - 1] + r[3 * c / 4]) * 0.5;
        }
        const double iqr = q3 - q1;
        return iqr >= 0.0 ? iqr / std::fabs(median) : kNaN;
      }));
}

}  // namespace lumora::series
