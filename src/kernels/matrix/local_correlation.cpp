// Window similarity by rank of the Pearson score. Runs on the calling thread.
#include "local_correlation.hpp"

#include <cmath>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::matrix {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kNames[12] = {
    "向后corr最大处间隔行数",
    "向后corr最大处间隔volume总和",
    "向后corr最小处间隔行数",
    "向后corr最小处间隔volume总和",
    "向后与corr最大处之间的corr最小处间隔行数",
    "向后与corr最大处之间的corr最小处间隔volume总和",
    "向前corr最大处间隔行数",
    "向前corr最大处间隔volume总和",
    "向前corr最小处间隔行数",
    "向前corr最小处间隔volume总和",
    "向前与corr最大处之间的corr最小处间隔行数",
    "向前与corr最大处之间的corr最小处间隔volume总和",
};

// Statistics of the window ending at each index; the window's values are the prices themselves.
struct Windows {
  std::size_t w = 0;
  const double* prices = nullptr;
  std::vector<unsigned char> valid;
  std::vector<double> sum;
  std::vector<double> sigma;

  // w times the Pearson correlation of the windows ending at a and b; only its order is used.
  double score(std::size_t a, std::size_t b) const {
    const double* pa = prices + (a + 1 - w);
    const double* pb = prices + (b + 1 - w);
    double dot = 0.0;
    for (std::size_t i = 0; i < w; ++i) dot += pa[i] * pb[i];
    const double wd = static_cast<double>(w);
    return (wd * dot - sum[a] * sum[b]) / (wd * sigma[a] * sigma[b]);
  }
};

Windows window_statistics(const std::vector<double>& prices, std::size_t w) {
  const std::size_t n = prices.size();
  Windows win;
  win.w = w;
  win.prices = prices.data();
  win.valid.assign(n, 0);
  win.sum.assign(n, 0.0);
  win.sigma.assign(n, 0.0);
  const double wd = static_cast<double>(w);
  for (std::size_t e = w - 1; e < n; ++e) {
    const double* x = prices.data() + (e + 1 - w);
    bool has_nan = false;
    double s = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
      if (std::isnan(x[i])) {
        has_nan = true;
        break;
      }
      s += x[i];
    }
    if (has_nan) continue;
    const double mean = s / wd;
    double ss = 0.0;
    for (std::size_t i = 0; i < w; ++i) ss += (x[i] - mean) * (x[i] - mean);
    const double sigma = std::sqrt(ss / wd);
    if (sigma <= kEpsilon) continue;
    win.valid[e] = 1;
    win.sum[e] = s;
    win.sigma[e] = sigma;
  }
  return win;
}

double volume_sum(const std::vector<double>& v, std::size_t first, std::size_t last) {
  double s = 0.0;
  for (std::size_t i = first; i <= last; ++i) s += v[i];
  return s;
}

}  // namespace

std::pair<OwnedMatrix, std::vector<std::string>> local_correlation(
    VectorView<const double> prices_view, VectorView<const double> volumes_view,
    std::uint32_t window_size) {
  if (prices_view.size() != volumes_view.size()) {
    throw ValueError("价格序列和成交量序列长度必须相同");
  }
  if (window_size == 0) throw ValueError("窗口大小必须大于0");
  const std::vector<double> prices = prices_view.to_vector();
  const std::vector<double> volumes = volumes_view.to_vector();
  const std::size_t n = prices.size();
  const std::size_t w = window_size;

  OwnedMatrix out(static_cast<std::ptrdiff_t>(n), 12, kNaN);
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  if (n <= w) return {std::move(out), std::move(names)};

  const Windows win = window_statistics(prices, w);
  for (std::size_t c = w; c < n; ++c) {
    if (!win.valid[c]) continue;
    const auto row = static_cast<std::ptrdiff_t>(c);

    // Later windows, nearest first; ties keep the earliest.
    if (c + w < n) {
      double hi = -kInf, lo = kInf;
      std::size_t jmax = 0, jmin = 0;
      bool found_hi = false, found_lo = false;
      for (std::size_t j = c + w; j < n; ++j) {
        if (!win.valid[j]) continue;
        const double s = win.score(c, j);
        if (s > hi) hi = s, jmax = j, found_hi = true;
        if (s < lo) lo = s, jmin = j, found_lo = true;
      }
      if (found_hi && found_lo) {
        out(row, 0) = static_cast<double>(jmax - c);
        out(row, 1) = volume_sum(volumes, c + 1, jmax);
        out(row, 2) = static_cast<double>(jmin - c);
        out(row, 3) = volume_sum(volumes, c + 1, jmin);
        out(row, 4) = 0.0;
        if (jmax - c > w) {
          double least = kInf;
          std::size_t kmin = 0;
          bool found = false;
          for (std::size_t k = c + w; k <= jmax - w; ++k) {
            if (!win.valid[k]) continue;
            const double s = win.score(c, k);
            if (s < least) least = s, kmin = k, found = true;
          }
          if (found) {
            out(row, 4) = static_cast<double>(kmin - c);
            out(row, 5) = volume_sum(volumes, c + 1, kmin);
          }
        }
      }
    }

    // Earlier windows, nearest first (descending); ties keep the one nearest to c.
    if (c >= w + w - 1) {
      double hi = -kInf, lo = kInf;
      std::size_t jmax = 0, jmin = 0;
      bool found_hi = false, found_lo = false;
      for (std::size_t j = c - w + 1; j-- > 0;) {
        if (!win.valid[j]) continue;
        const double s = win.score(c, j);
        if (s > hi) hi = s, jmax = j, found_hi = true;
        if (s < lo) lo = s, jmin = j, found_lo = true;
      }
      if (found_hi && found_lo) {
        out(row, 6) = static_cast<double>(c - jmax);
        out(row, 7) = volume_sum(volumes, jmax, c - 1);
        out(row, 8) = static_cast<double>(c - jmin);
        out(row, 9) = volume_sum(volumes, jmin, c - 1);
        out(row, 10) = 0.0;
        if (c - jmax > w) {
          double least = kInf;
          std::size_t kmin = 0;
          bool found = false;
          for (std::size_t k = jmax + w; k <= c - w; ++k) {
            if (!win.valid[k]) continue;
            const double s = win.score(c, k);
            if (s < least) least = s, kmin = k, found = true;
          }
          if (found) {
            out(row, 10) = static_cast<double>(c - kmin);
            out(row, 11) = volume_sum(volumes, kmin, c - 1);
          }
        }
      }
    }
  }
  return {std::move(out), std::move(names)};
}

}  // namespace lumora::matrix
