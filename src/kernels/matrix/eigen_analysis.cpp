// Difference-matrix eigenvalues, per column, on a dedicated pool.
#include "eigen_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "kernels/matrix/general_eigen.hpp"

namespace lumora::matrix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::ptrdiff_t kAnalysisRows = 237;

std::unique_ptr<ThreadPool> column_pool() {
  try {
    return std::make_unique<ThreadPool>(std::min<std::size_t>(logical_processors(), 10));
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("线程池创建失败: ") + e.what());
  }
}

void write_column(OwnedMatrix& out, std::ptrdiff_t j, const std::vector<double>& values) {
  for (std::ptrdiff_t i = 0; i < out.rows; ++i) out(i, j) = values[static_cast<std::size_t>(i)];
}

// ---- Antisymmetric difference matrix ------------------------------------------------------------
//
// D = x 1^T - 1 x^T has rank at most 2. Its non-zero eigenvalues are those of the 2 x 2 matrix
// [[sum x, -m], [sum x^2, -sum x]] (the product of D's two factors taken the other way round):
// the pair +-i sqrt(m sum x^2 - (sum x)^2) = +-i sqrt(m * sum (x - mean)^2). The other m - 2
// eigenvalues are zero. A general eigenvalue routine returns the same pair up to rounding and
// values of order 1e-14 * |pair| for the zeros; this closed form returns exact zeros. A column with
// a NaN or an infinity has no meaningful eigenvalues and gives NaN.
void antisymmetric_magnitudes(VectorView<const double> x, std::vector<double>& out) {
  const std::size_t m = static_cast<std::size_t>(x.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = x[static_cast<std::ptrdiff_t>(i)];
    if (!std::isfinite(v)) {
      std::fill(out.begin(), out.end(), kNaN);
      return;
    }
    sum += v;
  }
  const double mean = sum / static_cast<double>(m);
  double scale = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    scale = std::fmax(scale, std::fabs(x[static_cast<std::ptrdiff_t>(i)] - mean));
  }
  double pair = 0.0;
  if (scale > 0.0) {
    double ss = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double t = (x[static_cast<std::ptrdiff_t>(i)] - mean) / scale;
      ss += t * t;
    }
    pair = scale * std::sqrt(static_cast<double>(m) * ss);
  }
  std::fill(out.begin(), out.end(), 0.0);
  out[0] = pair;
  out[1] = pair;
}

OwnedMatrix antisymmetric_analysis(MatrixView<const double> matrix) {
  if (matrix.rows() != kAnalysisRows) {
    throw ValueError("输入矩阵必须有237行，但得到了" + std::to_string(matrix.rows()) + "行");
  }
  const std::ptrdiff_t n = matrix.cols();
  OwnedMatrix out(kAnalysisRows, n, 0.0);
  auto pool = column_pool();
  pool->parallel_for(
      static_cast<std::size_t>(n),
      [&](std::size_t begin, std::size_t end) {
        std::vector<double> values(kAnalysisRows);
        for (std::size_t j = begin; j < end; ++j) {
          const auto jj = static_cast<std::ptrdiff_t>(j);
          antisymmetric_magnitudes(matrix.col(jj), values);
          write_column(out, jj, values);
        }
      },
      64);
  return out;
}

// ---- Modified difference matrix -----------------------------------------------------------------

// The value reported for the eigenvalue a + bi: a itself when b is negligible, else its modulus;
// 0 for anything non-finite or of magnitude 1e15 or more.
double signed_value(double a, double b) {
  if (std::fabs(b) < 1e-10) {
    if (!std::isfinite(a) || std::fabs(a) >= 1e15) return 0.0;
    return a;
  }
  const double h = std::hypot(a, b);
  if (!std::isfinite(h) || h >= 1e15) return 0.0;
  return h;
}

void sort_by_magnitude(std::vector<double>& values) {
  std::stable_sort(values.begin(), values.end(),
                   [](double p, double q) { return std::fabs(p) > std::fabs(q); });
}

// Writes the modified matrix of x (x_i - x_j above the diagonal, |x_i - x_j| below, 0 on it) into
// work.a in column-major order.
void build_modified(const double* x, std::size_t m, EigenWork& work) {
  work.resize(m);
  double* a = work.a.data();
  for (std::size_t j = 0; j < m; ++j) {
    double* col = a + j * m;
    for (std::size_t i = 0; i < j; ++i) col[i] = x[i] - x[j];
    col[j] = 0.0;
    for (std::size_t i = j + 1; i < m; ++i) col[i] = std::fabs(x[i] - x[j]);
  }
}

// Signed eigenvalues of the modified matrix of x, largest magnitude first; false when the
// eigenvalue routine failed.
bool modified_eigenvalues(const LapackRoutines& lapack, const double* x, std::size_t m,
                          EigenWork& work, std::vector<double>& out) {
  build_modified(x, m, work);
  if (!general_eigenvalues(lapack, m, work)) return false;
  out.resize(m);
  for (std::size_t i = 0; i < m; ++i) out[i] = signed_value(work.wr[i], work.wi[i]);
  sort_by_magnitude(out);
  return true;
}

void modified_column(const LapackRoutines& lapack, const std::vector<double>& x, EigenWork& work,
                     std::vector<double>& out) {
  const std::size_t m = x.size();
  double lo = x[0], hi = x[0];
  for (double v : x) {
    if (!std::isfinite(v)) {
      out.assign(m, kNaN);
      return;
    }
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  if (std::fabs(hi - lo) < 1e-15) {
    out.assign(m, 0.0);
    return;
  }
  if (!modified_eigenvalues(lapack, x.data(), m, work, out)) out.assign(m, kNaN);
}

void refuse_empty(MatrixView<const double> matrix) {
  if (matrix.rows() == 0 || matrix.cols() == 0) {
    throw ValueError("输入矩阵不能为空，得到形状(" + std::to_string(matrix.rows()) + ", " +
                     std::to_string(matrix.cols()) + ")");
  }
}

// ---- Ultra: size tiers --------------------------------------------------------------------------

enum class Outcome : unsigned char { kSuccess, kNanInf, kTimeoutOrSkipped, kOtherError };

constexpr std::size_t kLargestColumn = 250;
constexpr std::size_t kLargestExact = 100;
constexpr std::size_t kLargestFormula = 200;
constexpr std::size_t kSampleRun = 15;

// 101-200 rows: a closed formula from the column's spread instead of eigenvalues.
void formula_values(const std::vector<double>& x, double range, std::vector<double>& out) {
  const std::size_t m = x.size();
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / static_cast<double>(m);
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  const double sigma = std::sqrt(ss / static_cast<double>(m));
  const double root_sigma = std::sqrt(sigma);
  out.resize(m);
  out[0] = root_sigma * range;
  for (std::size_t k = 1; k < m; ++k) {
    const double b = 1.0 - static_cast<double>(k) / static_cast<double>(m - 1);
    double v;
    if (k < m / 4) {
      v = std::pow(b, 1.5) * range * root_sigma * 0.5;
    } else if (k < m / 2) {
      v = b * sigma * 0.3;
    } else {
      v = b * b * sigma * 0.1;
    }
    if (k < m / 2 && k % 2 == 1) v = -v;
    out[k] = v;
  }
}

// Up to 100 rows: all m eigenvalues of the modified matrix, by the routine of the modified
// function (balancing, Hessenberg reduction, LAPACK's double-shift QR). LAPACK caps the QR sweeps
// per eigenvalue, so the work is bounded by the size alone and a column's values never depend on
// the machine's speed or load; no clock is read. A failure of the routine (no convergence within
// that cap) counts as an error of its own.
Outcome full_eigenvalues(const LapackRoutines& lapack, const std::vector<double>& x,
                         EigenWork& work, std::vector<double>& out) {
  if (modified_eigenvalues(lapack, x.data(), x.size(), work, out)) return Outcome::kSuccess;
  out.assign(x.size(), kNaN);
  return Outcome::kOtherError;
}

// 201-250 rows: eigenvalues of a 45-point sample (start, middle, end), stretched to m values.
Outcome sampled_values(const LapackRoutines& lapack, const std::vector<double>& x, EigenWork& work,
                       std::vector<double>& out) {
  const std::size_t m = x.size();
  const std::size_t mid = (m - kSampleRun) / 2;
  std::vector<double> sample;
  sample.reserve(3 * kSampleRun);
  for (std::size_t i = 0; i < kSampleRun; ++i) sample.push_back(x[i]);
  for (std::size_t i = 0; i < kSampleRun; ++i) sample.push_back(x[mid + i]);
  for (std::size_t i = 0; i < kSampleRun; ++i) sample.push_back(x[m - kSampleRun + i]);
  std::vector<double> values;
  if (!modified_eigenvalues(lapack, sample.data(), sample.size(), work, values)) {
    out.assign(m, kNaN);
    return Outcome::kTimeoutOrSkipped;
  }
  const std::size_t len = values.size();
  out.resize(m);
  for (std::size_t k = 0; k < m; ++k) out[k] = values[std::min(len - 1, k * len / m)];
  return Outcome::kSuccess;
}

Outcome ultra_column(const LapackRoutines& lapack, VectorView<const double> col,
                     std::vector<double>& x, EigenWork& work, std::vector<double>& out) {
  const auto m = static_cast<std::size_t>(col.size());
  if (m > kLargestColumn) {
    out.assign(m, kNaN);
    return Outcome::kTimeoutOrSkipped;
  }
  x.resize(m);
  double lo = 0.0, hi = 0.0, reference = 0.0;
  std::size_t steps = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = col[static_cast<std::ptrdiff_t>(i)];
    if (!std::isfinite(v)) {
      out.assign(m, kNaN);
      return Outcome::kNanInf;
    }
    x[i] = v;
    if (i == 0) {
      lo = hi = reference = v;
      steps = 1;
      continue;
    }
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
    if (std::fabs(v - reference) > 1e-15) {
      ++steps;
      reference = v;
    }
  }
  if (steps < 3 || std::fabs(hi - lo) < 1e-15) {
    out.assign(m, 0.0);
    return Outcome::kSuccess;
  }
  if (m <= kLargestExact) return full_eigenvalues(lapack, x, work, out);
  if (m <= kLargestFormula) {
    formula_values(x, hi - lo, out);
    return Outcome::kSuccess;
  }
  return sampled_values(lapack, x, work, out);
}

std::string percent_line(const char* label, std::size_t count, std::size_t total) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: %zu (%.1f%%)\n", label, count,
                static_cast<double>(count) / static_cast<double>(total) * 100.0);
  return buf;
}

void print_statistics(std::size_t total, const std::size_t (&counts)[4]) {
  const std::size_t nan_inf = counts[static_cast<int>(Outcome::kNanInf)];
  const std::size_t skipped = counts[static_cast<int>(Outcome::kTimeoutOrSkipped)];
  const std::size_t other = counts[static_cast<int>(Outcome::kOtherError)];
  std::string text = "\n=== 矩阵特征值计算统计 ===\n";
  text += "总列数: " + std::to_string(total) + "\n";
  text += percent_line("成功计算", counts[static_cast<int>(Outcome::kSuccess)], total);
  text += "过滤原因统计:\n";
  if (nan_inf != 0) text += percent_line("  - 包含NaN/Inf值", nan_inf, total);
  if (skipped != 0) text += percent_line("  - 计算超时或跳过", skipped, total);
  if (other != 0) text += percent_line("  - 其他错误", other, total);
  text += percent_line("总过滤列数", nan_inf + skipped + other, total);
  text += "========================\n\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

OwnedMatrix matrix_eigenvalue_analysis(MatrixView<const double> matrix) {
  return antisymmetric_analysis(matrix);
}

OwnedMatrix matrix_eigenvalue_analysis_optimized(MatrixView<const double> matrix) {
  return antisymmetric_analysis(matrix);
}

OwnedMatrix matrix_eigenvalue_analysis_modified(MatrixView<const double> matrix,
                                                const LapackRoutines& lapack) {
  refuse_empty(matrix);
  const std::ptrdiff_t m = matrix.rows();
  const std::ptrdiff_t n = matrix.cols();
  OwnedMatrix out(m, n, 0.0);
  auto pool = column_pool();
  pool->parallel_for(static_cast<std::size_t>(n), [&](std::size_t begin, std::size_t end) {
    EigenWork work;
    std::vector<double> values;
    for (std::size_t j = begin; j < end; ++j) {
      const auto jj = static_cast<std::ptrdiff_t>(j);
      modified_column(lapack, matrix.col(jj).to_vector(), work, values);
      write_column(out, jj, values);
    }
  });
  return out;
}

OwnedMatrix matrix_eigenvalue_analysis_modified_ultra(MatrixView<const double> matrix,
                                                      bool print_stats,
                                                      const LapackRoutines& lapack) {
  refuse_empty(matrix);
  const std::ptrdiff_t m = matrix.rows();
  const auto n = static_cast<std::size_t>(matrix.cols());
  OwnedMatrix out(m, static_cast<std::ptrdiff_t>(n), 0.0);
  auto pool = column_pool();
  const std::size_t chunk = std::max<std::size_t>(1, n / (4 * pool->size()));
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<Outcome> outcomes(n);
  pool->parallel_for(chunks, [&](std::size_t begin, std::size_t end) {
    EigenWork work;
    std::vector<double> x, values;
    for (std::size_t c = begin; c < end; ++c) {
      for (std::size_t j = c * chunk; j < std::min(n, (c + 1) * chunk); ++j) {
        const auto jj = static_cast<std::ptrdiff_t>(j);
        outcomes[j] = ultra_column(lapack, matrix.col(jj), x, work, values);
        write_column(out, jj, values);
      }
    }
  });
  if (print_stats) {
    std::size_t counts[4] = {0, 0, 0, 0};
    for (Outcome o : outcomes) ++counts[static_cast<int>(o)];
    print_statistics(n, counts);
  }
  return out;
}

}  // namespace lumora::matrix
