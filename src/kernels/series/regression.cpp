// Ordinary least squares: normal equations from one streaming pass, Doolittle LU without pivoting.
#include "regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "kernels/common/errors.hpp"

namespace lumora::series {
namespace {

using Index = std::ptrdiff_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows are gathered into a column-major block before the products, so the inner loops run over
// contiguous memory whatever the caller's strides are.
constexpr Index kBlockRows = 256;

// Dot product of two contiguous runs with four independent accumulators (lets the compiler keep
// several products in flight; the grouping of these sums is free).
inline double dot(const double* a, const double* b, Index n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Index i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Normal equations A = X1'X1 (p x p, row-major) and b = X1'y, p = k + 1, where X1 is x with a
// leading column of ones.
struct NormalEquations {
  Index p = 0;
  std::vector<double> a;
  std::vector<double> b;
};

// Accumulates the normal equations over `count` rows; `row_of(j)` gives the j-th row used.
template <class RowOf>
NormalEquations normal_equations(MatrixView<const double> x, VectorView<const double> y,
                                 Index count, RowOf row_of) {
  const Index k = x.cols();
  const Index p = k + 1;
  // Columns of the block: 0 = ones, 1..k = x, p = y. The Gram matrix of these p + 1 columns holds
  // A in its leading p x p corner and b in its last column.
  const Index q = p + 1;
  std::vector<double> gram(static_cast<std::size_t>(q * q), 0.0);
  std::vector<double> block(static_cast<std::size_t>(q * kBlockRows));
  for (Index start = 0; start < count; start += kBlockRows) {
    const Index rows = std::min(kBlockRows, count - start);
    double* ones = block.data();
    for (Index r = 0; r < rows; ++r) ones[r] = 1.0;
    for (Index r = 0; r < rows; ++r) {
      const Index i = row_of(start + r);
      for (Index c = 0; c < k; ++c)
        block[static_cast<std::size_t>((c + 1) * kBlockRows + r)] = x(i, c);
      block[static_cast<std::size_t>(p * kBlockRows + r)] = y[i];
    }
    for (Index u = 0; u < q; ++u) {
      const double* cu = block.data() + u * kBlockRows;
      for (Index v = u; v < q; ++v) {
        gram[static_cast<std::size_t>(u * q + v)] += dot(cu, block.data() + v * kBlockRows, rows);
      }
    }
  }
  NormalEquations eq;
  eq.p = p;
  eq.a.resize(static_cast<std::size_t>(p * p));
  eq.b.resize(static_cast<std::size_t>(p));
  for (Index u = 0; u < p; ++u) {
    for (Index v = u; v < p; ++v) {
      const double g = gram[static_cast<std::size_t>(u * q + v)];
      eq.a[static_cast<std::size_t>(u * p + v)] = g;
      eq.a[static_cast<std::size_t>(v * p + u)] = g;
    }
    eq.b[static_cast<std::size_t>(u)] = gram[static_cast<std::size_t>(u * q + p)];
  }
  return eq;
}

// Solves A*beta = b by a Doolittle decomposition without row exchanges or pivot tests: a zero
// pivot turns the later entries into inf/NaN instead of raising. Every inner sum runs in
// increasing index order from -0.0.
std::vector<double> lu_solve(const NormalEquations& eq) {
  const Index p = eq.p;
  auto at = [p](Index r, Index c) { return static_cast<std::size_t>(r * p + c); };
  std::vector<double> l(static_cast<std::size_t>(p * p), 0.0);
  std::vector<double> u(static_cast<std::size_t>(p * p), 0.0);
  for (Index m = 0; m < p; ++m) {
    for (Index o = 0; o < p; ++o) {
      if (o < m) {
        double s = -0.0;
        for (Index q = 0; q < o; ++q) s += l[at(m, q)] * u[at(q, o)];
        l[at(m, o)] = (eq.a[at(m, o)] - s) / u[at(o, o)];
      } else {
        double s = -0.0;
        for (Index q = 0; q < m; ++q) s += l[at(m, q)] * u[at(q, o)];
        u[at(m, o)] = eq.a[at(m, o)] - s;
        if (o == m) l[at(m, m)] = 1.0;
      }
    }
  }
  std::vector<double> z(static_cast<std::size_t>(p));
  for (Index g = 0; g < p; ++g) {
    double s = -0.0;
    for (Index q = 0; q < g; ++q) s += l[at(g, q)] * z[static_cast<std::size_t>(q)];
    z[static_cast<std::size_t>(g)] = eq.b[static_cast<std::size_t>(g)] - s;
  }
  std::vector<double> beta(static_cast<std::size_t>(p));
  for (Index j = p - 1; j >= 0; --j) {
    double s = -0.0;
    for (Index q = j + 1; q < p; ++q) s += u[at(j, q)] * beta[static_cast<std::size_t>(q)];
    beta[static_cast<std::size_t>(j)] = (z[static_cast<std::size_t>(j)] - s) / u[at(j, j)];
  }
  return beta;
}

// Fitted value of row i: beta0 + sum_c x(i, c) * beta[c + 1].
inline double fitted(MatrixView<const double> x, Index i, const std::vector<double>& beta) {
  double s = beta[0];
  for (Index c = 0; c < x.cols(); ++c) s += x(i, c) * beta[static_cast<std::size_t>(c + 1)];
  return s;
}

void check_rows(MatrixView<const double> x, VectorView<const double> y) {
  if (y.size() != x.rows()) {
    throw ValueError("y的长度(" + std::to_string(y.size()) + ")与x的行数(" +
                     std::to_string(x.rows()) + ")必须相等");
  }
}

std::vector<double> fit_all_rows(MatrixView<const double> x, VectorView<const double> y) {
  return lu_solve(normal_equations(x, y, x.rows(), [](Index j) { return j; }));
}

}  // namespace

std::vector<double> ols(MatrixView<const double> x, VectorView<const double> y, bool calculate_r2) {
  check_rows(x, y);
  const Index n = x.rows();
  if (calculate_r2 && n == 0) throw ValueError("计算R²至少需要一行数据");
  std::vector<double> result = fit_all_rows(x, y);
  if (!calculate_r2) return result;

  double sum_y = 0.0;
  for (Index i = 0; i < n; ++i) sum_y += y[i];
  const double mean_y = sum_y / static_cast<double>(n);
  double sst = -0.0;
  double sse = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double dev = y[i] - mean_y;
    sst += dev * dev;
    const double res = y[i] - fitted(x, i, result);
    sse += res * res;
  }
  // No guard on purpose: a constant y gives -inf (SSE > 0) or NaN (SSE = 0).
  result.push_back(1.0 - sse / sst);
  return result;
}

std::vector<double> ols_predict(MatrixView<const double> x, VectorView<const double> y,
                                MatrixView<const double> x_pred) {
  check_rows(x, y);
  if (x_pred.cols() != x.cols()) {
    throw ValueError("x_pred的列数(" + std::to_string(x_pred.cols()) + ")与x的列数(" +
                     std::to_string(x.cols()) + ")必须相等");
  }
  const std::vector<double> beta = fit_all_rows(x, y);
  std::vector<double> out(static_cast<std::size_t>(x_pred.rows()));
  for (Index i = 0; i < x_pred.rows(); ++i)
    out[static_cast<std::size_t>(i)] = fitted(x_pred, i, beta);
  return out;
}

std::vector<double> ols_residuals(MatrixView<const double> x, VectorView<const double> y) {
  check_rows(x, y);
  const Index n = x.rows();
  std::vector<Index> valid;
  valid.reserve(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    bool ok = !std::isnan(y[i]);
    for (Index c = 0; ok && c < x.cols(); ++c) ok = !std::isnan(x(i, c));
    if (ok) valid.push_back(i);
  }
  std::vector<double> out(static_cast<std::size_t>(n), kNaN);
  if (valid.empty()) return out;
  const std::vector<double> beta =
      lu_solve(normal_equations(x, y, static_cast<Index>(valid.size()),
                                [&valid](Index j) { return valid[static_cast<std::size_t>(j)]; }));
  for (Index i : valid) out[static_cast<std::size_t>(i)] = y[i] - fitted(x, i, beta);
  return out;
}

}  // namespace lumora::series
