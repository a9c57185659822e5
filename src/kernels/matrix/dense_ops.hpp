// Small dense vector operations shared by the eigenvalue routines (Householder reflections).
#pragma once

#include <cmath>
#include <cstddef>

namespace lumora::matrix {

// Dot product with four running sums (the order is these routines' own choice).
inline double dot(const double* x, const double* y, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

// y -= alpha * x
inline void axpy_sub(double alpha, const double* x, double* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] -= alpha * x[i];
}

// Euclidean norm of x[0], x[stride], ... (n values) without overflow or underflow of the squares.
inline double scaled_norm2(const double* x, std::size_t n, std::size_t stride = 1) {
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(x[i * stride]));
  if (scale == 0.0 || !std::isfinite(scale)) return scale;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = x[i * stride] / scale;
    ss += t * t;
  }
  return scale * std::sqrt(ss);
}

}  // namespace lumora::matrix
