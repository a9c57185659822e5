// Shifted QR iteration for the small tier of the modified difference-matrix eigenvalues.
//
// The iteration stops on the sub-diagonal test only. The trace of B is not a convergence signal: a
// QR step is a similarity transform, so the trace never changes (apart from rounding) and a
// "stable trace" holds from the first steps on, long before the matrix is near triangular. The
// sub-diagonal test accepts the 2 x 2 blocks of complex pairs: with a real shift they never split,
// so waiting for every sub-diagonal element to vanish would run every such column to the cap.
#include "shifted_qr.hpp"

#include <cmath>

#include "kernels/matrix/dense_ops.hpp"

namespace lumora::matrix {
namespace {

constexpr int kMaxIterations = 500;

// Workspace of one QR step.
struct Step {
  std::size_t n;
  std::vector<double> v;    // reflector k occupies v[k*n + k .. k*n + n-1], v_k[0] = 1
  std::vector<double> tau;  // one per reflector
  std::vector<double> w;
  std::vector<double> sign;

  explicit Step(std::size_t size) : n(size), v(size * size), tau(size), w(size), sign(size) {}

  // B - mu*I = QR in place (R in the upper triangle), then B = S R Q S + mu*I with S the signs that
  // make R's diagonal non-negative (negation is exact, so this is the RQ of that factorisation).
  void run(double* b, double mu) {
    for (std::size_t i = 0; i < n; ++i) b[i * n + i] -= mu;
    for (std::size_t k = 0; k < n; ++k) {
      double* vk = v.data() + k * n;
      const double xnorm = k + 1 < n ? scaled_norm2(b + (k + 1) * n + k, n - k - 1, n) : 0.0;
      const double alpha = b[k * n + k];
      if (xnorm == 0.0) {
        tau[k] = 0.0;
        sign[k] = alpha < 0.0 ? -1.0 : 1.0;
        continue;
      }
      const double beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
      tau[k] = (beta - alpha) / beta;
      const double inv = 1.0 / (alpha - beta);
      vk[k] = 1.0;
      for (std::size_t i = k + 1; i < n; ++i) {
        vk[i] = b[i * n + k] * inv;
        b[i * n + k] = 0.0;
      }
      b[k * n + k] = beta;
      sign[k] = beta < 0.0 ? -1.0 : 1.0;
      // Rows k..n-1, columns k+1..n-1: w = v^T A, A -= tau v w^T.
      const std::size_t cols = n - k - 1;
      if (cols == 0) continue;
      double* wk = w.data();
      for (std::size_t j = 0; j < cols; ++j) wk[j] = 0.0;
      for (std::size_t i = k; i < n; ++i) axpy_sub(-vk[i], b + i * n + k + 1, wk, cols);
      for (std::size_t i = k; i < n; ++i) axpy_sub(tau[k] * vk[i], wk, b + i * n + k + 1, cols);
    }
    // B = R H_0 H_1 ... H_{n-2}: each reflector acts on columns k..n-1 of every row.
    for (std::size_t k = 0; k + 1 < n; ++k) {
      if (tau[k] == 0.0) continue;
      const double* vk = v.data() + k * n + k;
      const std::size_t len = n - k;
      for (std::size_t i = 0; i < n; ++i) {
        double* row = b + i * n + k;
        axpy_sub(tau[k] * dot(row, vk, len), vk, row, len);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (sign[i] != sign[j]) b[i * n + j] = -b[i * n + j];
      }
      b[i * n + i] += mu;
    }
  }
};

// Eigenvalue of the trailing 2 x 2 block nearer to its last diagonal element (that element itself
// when the pair is complex).
double trailing_shift(const double* b, std::size_t n) {
  const double a = b[(n - 2) * n + (n - 2)];
  const double bb = b[(n - 2) * n + (n - 1)];
  const double c = b[(n - 1) * n + (n - 2)];
  const double d = b[(n - 1) * n + (n - 1)];
  const double t = a + d;
  const double disc = t * t - 4.0 * (a * d - bb * c);
  if (disc >= 0.0) {
    const double root = std::sqrt(disc);
    const double l1 = (t + root) / 2.0;
    const double l2 = (t - root) / 2.0;
    return std::fabs(l1 - d) < std::fabs(l2 - d) ? l1 : l2;
  }
  return d;
}

// True when B has settled into the block upper-triangular form that the read-off below expects:
// every element below the first sub-diagonal is below 1e-10, and walking the diagonal as the
// read-off does, each 2 x 2 block (sub-diagonal element of 1e-12 or more) is followed by a
// sub-diagonal element below 1e-10. Every element below the diagonal under 1e-10 is one such form;
// the other is a real Schur form whose complex pairs stay in 2 x 2 blocks, which a real shift
// never splits. The blocks' eigenvalues are then B's eigenvalues. A NaN never counts as small.
bool settled(const double* b, std::size_t n) {
  for (std::size_t i = 2; i < n; ++i) {
    for (std::size_t j = 0; j + 1 < i; ++j) {
      if (!(std::fabs(b[i * n + j]) < 1e-10)) return false;
    }
  }
  std::size_t i = 0;
  while (i + 1 < n) {
    const double sub = std::fabs(b[(i + 1) * n + i]);
    if (std::isnan(sub)) return false;
    if (sub < 1e-12) {
      i += 1;
      continue;
    }
    if (i + 2 < n && !(std::fabs(b[(i + 2) * n + (i + 1)]) < 1e-10)) return false;
    i += 2;
  }
  return true;
}

// True when some element exceeds 1e15 in magnitude or is NaN.
bool has_huge_element(const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n * n; ++i) {
    if (!(std::fabs(b[i]) <= 1e15)) return true;
  }
  return false;
}

}  // namespace

QrStatus shifted_qr_eigenvalues(std::vector<double>& bv, std::size_t n, const Deadline& deadline,
                                std::vector<std::complex<double>>& out) {
  double* b = bv.data();
  Step step(n);
  for (int k = 0; k < kMaxIterations; ++k) {
    if (k % 5 == 0 && deadline.expired()) return QrStatus::kTimedOut;
    step.run(b, trailing_shift(b, n));
    if (k % 20 == 0 && settled(b, n)) break;
    if (k % 50 == 0 && has_huge_element(b, n)) return QrStatus::kUnstable;
  }
  if (deadline.expired()) return QrStatus::kTimedOut;

  out.clear();
  std::size_t i = 0;
  while (i < n) {
    if (i + 1 == n || std::fabs(b[(i + 1) * n + i]) < 1e-12) {
      out.emplace_back(b[i * n + i], 0.0);
      i += 1;
      continue;
    }
    const double p = b[i * n + i];
    const double q = b[(i + 1) * n + (i + 1)];
    const double t = p + q;
    const double disc = t * t - 4.0 * (p * q - b[(i + 1) * n + i] * b[i * n + (i + 1)]);
    if (disc >= 0.0) {
      const double root = std::sqrt(disc);
      out.emplace_back((t + root) / 2.0, 0.0);
      out.emplace_back((t - root) / 2.0, 0.0);
    } else {
      const double im = std::sqrt(-disc) / 2.0;
      out.emplace_back(t / 2.0, im);
      out.emplace_back(t / 2.0, -im);
    }
    i += 2;
  }
  return QrStatus::kDone;
}

}  // namespace lumora::matrix
