// General eigenvalues. The balancing (dgebal) and the Schur iteration (dlahqr) come from LAPACK;
// the reduction to Hessenberg form is done here. LAPACK's own reduction (dgehrd/dgehd2) works
// through matrix-vector and matrix-matrix BLAS calls, which SciPy's OpenBLAS spreads over its own
// threads at these sizes: called from every thread of our pool at once, that multiplies threads
// and is several times slower. dgebal and dlahqr make only level-1 calls on short vectors, which
// stay on the calling thread, so each column's eigenvalues are computed on one thread.
#include "general_eigen.hpp"

#include <climits>
#include <cmath>

#include "kernels/matrix/dense_ops.hpp"

namespace lumora::matrix {
namespace {

// Householder reduction of rows/columns lo..hi (0-based, inclusive) of the column-major n x n
// matrix `a` to upper Hessenberg form. Only that block is kept consistent: it is all the
// eigenvalue iteration reads.
void hessenberg(double* a, std::size_t n, std::size_t lo, std::size_t hi, double* v, double* w) {
  for (std::size_t k = lo; k + 2 <= hi; ++k) {
    double* col = a + k * n;
    const std::size_t len = hi - k;  // rows k+1 .. hi
    const double alpha = col[k + 1];
    const double xnorm = scaled_norm2(col + k + 2, len - 1);
    if (xnorm == 0.0) continue;
    const double beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
    const double tau = (beta - alpha) / beta;
    const double scale = 1.0 / (alpha - beta);
    v[0] = 1.0;
    for (std::size_t i = 1; i < len; ++i) v[i] = col[k + 1 + i] * scale;
    col[k + 1] = beta;
    for (std::size_t i = k + 2; i <= hi; ++i) col[i] = 0.0;
    // From the left on columns k+1..hi: each column c -= tau * (v . c) * v.
    for (std::size_t j = k + 1; j <= hi; ++j) {
      double* c = a + j * n + (k + 1);
      axpy_sub(tau * dot(v, c, len), v, c, len);
    }
    // From the right on rows lo..hi: w = A v, then each column j -= tau * v_j * w.
    const std::size_t rows = hi - lo + 1;
    for (std::size_t i = 0; i < rows; ++i) w[i] = 0.0;
    for (std::size_t j = 0; j < len; ++j) {
      const double* c = a + (k + 1 + j) * n + lo;
      axpy_sub(-v[j], c, w, rows);
    }
    for (std::size_t j = 0; j < len; ++j) {
      double* c = a + (k + 1 + j) * n + lo;
      axpy_sub(tau * v[j], w, c, rows);
    }
  }
}

}  // namespace

void EigenWork::resize(std::size_t n) {
  if (a.size() < n * n) a.resize(n * n);
  if (wr.size() < n) {
    wr.resize(n);
    wi.resize(n);
    scale.resize(n);
    v.resize(n);
    w.resize(n);
  }
}

bool general_eigenvalues(const LapackRoutines& lapack, std::size_t n, EigenWork& work) {
  if (n == 0) return true;
  if (n > static_cast<std::size_t>(INT_MAX)) return false;
  int ni = static_cast<int>(n);
  int lda = ni;
  int ilo = 1, ihi = ni, info = 0;
  char job = 'B';
  lapack.dgebal(&job, &ni, work.a.data(), &lda, &ilo, &ihi, work.scale.data(), &info);
  if (info != 0) return false;
  const auto lo = static_cast<std::size_t>(ilo - 1);
  const auto hi = static_cast<std::size_t>(ihi - 1);
  hessenberg(work.a.data(), n, lo, hi, work.v.data(), work.w.data());

  // Eigenvalues isolated by the balancing sit on the diagonal.
  for (std::size_t i = 0; i < n; ++i) {
    if (i < lo || i > hi) {
      work.wr[i] = work.a[i * n + i];
      work.wi[i] = 0.0;
    }
  }
  int wantt = 0, wantz = 0, iloz = 1, ihiz = ni, ldz = 1;
  double z = 0.0;
  lapack.dlahqr(&wantt, &wantz, &ni, &ilo, &ihi, work.a.data(), &lda, work.wr.data(),
                work.wi.data(), &iloz, &ihiz, &z, &ldz, &info);
  return info == 0;
}

}  // namespace lumora::matrix
