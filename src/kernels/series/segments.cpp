// Segment and extremum utilities over one-dimensional series and square matrices.
#include "segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::series {
namespace {

using Index = std::ptrdiff_t;

// The smaller of two values, ignoring a single NaN: a NaN on the left yields to the right value,
// and a NaN on the right loses the comparison so the left value is taken.
inline double lower(double left, double right) {
  return (std::isnan(left) || right < left) ? right : left;
}

// Pearson correlation of a[begin, end) and b[begin, end) from plain (undivided) sums; appended to
// `out` unless the product of the two spreads is exactly zero.
void append_correlation(VectorView<const double> a, VectorView<const double> b, Index begin,
                        Index end, std::vector<double>& out) {
  const Index len = end - begin;
  if (len <= 1) return;
  double sum_a = 0.0, sum_b = 0.0;
  for (Index i = begin; i < end; ++i) {
    sum_a += a[i];
    sum_b += b[i];
  }
  const double mean_a = sum_a / static_cast<double>(len);
  const double mean_b = sum_b / static_cast<double>(len);
  double cov = 0.0, var_a = 0.0, var_b = 0.0;
  for (Index i = begin; i < end; ++i) {
    const double da = a[i] - mean_a;
    const double db = b[i] - mean_b;
    cov += da * db;
    var_a += da * da;
    var_b += db * db;
  }
  const double spread = var_a * var_b;
  if (spread == 0.0) return;  // NaN is not zero and is kept
  out.push_back(cov / std::sqrt(spread));
}

// w = A v for a square matrix.
void multiply(MatrixView<const double> m, const std::vector<double>& v, std::vector<double>& w) {
  const Index n = m.rows();
  for (Index r = 0; r < n; ++r) {
    double s = 0.0;
    for (Index c = 0; c < n; ++c) s += m(r, c) * v[static_cast<std::size_t>(c)];
    w[static_cast<std::size_t>(r)] = s;
  }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Euclidean norm. The plain sum of squares overflows for entries from about 1e154 up although
// the norm itself is representable; only then is it summed again over entries divided by the
// largest one (as BLAS dnrm2 scales), so ordinary vectors keep the plain sum's value.
double norm2(const std::vector<double>& w) {
  const double plain = std::sqrt(dot(w, w));
  if (!std::isinf(plain)) return plain;
  double scale = 0.0;
  for (const double x : w) scale = std::max(scale, std::fabs(x));
  if (!std::isfinite(scale)) return plain;  // an infinite entry: the norm is infinite
  double sum = 0.0;
  for (const double x : w) {
    const double r = x / scale;
    sum += r * r;
  }
  return scale * std::sqrt(sum);
}

}  // namespace

std::vector<std::int32_t> identify_segments(VectorView<const double> values) {
  const Index n = values.size();
  std::vector<std::int32_t> labels(static_cast<std::size_t>(n));
  if (n == 0) return labels;
  std::int32_t label = 1;
  labels[0] = label;
  double prev = values[0];
  for (Index i = 1; i < n; ++i) {
    const double cur = values[i];
    // IEEE not-equal, so every NaN opens a new run. Added without a branch: on noisy data a
    // branch here mispredicts on most elements.
    label += static_cast<std::int32_t>(cur != prev);
    labels[static_cast<std::size_t>(i)] = label;
    prev = cur;
  }
  return labels;
}

RangeProduct find_max_range_product(const std::vector<double>& values) {
  const Index n = static_cast<Index>(values.size());
  RangeProduct best;
  if (n < 2) return best;
  best.product = -std::numeric_limits<double>::infinity();
  auto at = [&values](Index i) { return values[static_cast<std::size_t>(i)]; };

  Index left = 0, right = n - 1;
  while (left < right) {
    const double p = static_cast<double>(right - left) * lower(at(left), at(right));
    if (p > best.product) best = {left, right, p};
    if (at(left) < at(right)) {
      ++left;
    } else {
      --right;
    }
  }
  // Adjacent pairs (distance 1) that the two pointers may have stepped over.
  for (Index i = 1; i < n; ++i) {
    const double p = lower(at(i - 1), at(i));
    if (p > best.product) best = {i - 1, i, p};
  }
  return best;
}

SegmentCorrelations segment_and_correlate(VectorView<const double> a, VectorView<const double> b,
                                          std::uint32_t min_length) {
  if (a.size() != b.size()) throw ValueError("输入序列a和b的长度必须相等");
  SegmentCorrelations out;
  const Index n = a.size();
  if (n < 2) return out;
  const Index min_len = static_cast<Index>(min_length);

  auto emit = [&](Index begin, Index end, bool a_greater) {
    append_correlation(a, b, begin, end, a_greater ? out.a_greater : out.b_greater);
  };
  bool state = a[0] > b[0];
  Index start = 0;
  for (Index k = 1; k < n; ++k) {
    const bool cur = a[k] > b[k];
    if (cur != state) {
      // A short piece is dropped, but it still ends the piece before it.
      if (k - start >= min_len) emit(start, k, state);
      start = k;
      state = cur;
    }
  }
  if (n - start >= min_len) emit(start, n, state);
  return out;
}

Eigenpair compute_max_eigenvalue(MatrixView<const double> matrix) {
  if (matrix.rows() != matrix.cols()) throw ValueError("输入必须是方阵");
  const Index n = matrix.rows();
  Eigenpair result;
  if (n == 0) return result;

  std::vector<double> v(static_cast<std::size_t>(n), 1.0 / std::sqrt(static_cast<double>(n)));
  std::vector<double> w(static_cast<std::size_t>(n));
  std::vector<double> next(static_cast<std::size_t>(n));
  multiply(matrix, v, w);
  double lambda = dot(v, w);
  for (int iter = 0; iter < 30; ++iter) {
    multiply(matrix, v, w);
    const double norm = norm2(w);
    if (norm < 1e-5) break;  // (near) null direction: keep the current estimate
    for (Index i = 0; i < n; ++i) {
      next[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(i)] / norm;
    }
    multiply(matrix, next, w);
    const double next_lambda = dot(next, w);
    const bool converged = std::fabs(next_lambda) * 1e-4 > std::fabs(next_lambda - lambda);
    v.swap(next);
    lambda = next_lambda;
    if (converged) break;
  }
  result.value = lambda;
  result.vector = std::move(v);
  return result;
}

}  // namespace lumora::series
