// The LAPACK and BLAS routines the matrix kernels call, as plain function pointers (Fortran calling
// convention: every argument by pointer, matrices in column-major order). The frame looks them up
// in SciPy's LAPACK and BLAS on the calling thread and passes them in; kernels never look anything
// up.
#pragma once

namespace lumora::matrix {

// Balancing: permutes and scales a general matrix; rows/columns outside [ilo, ihi] (1-based)
// then hold isolated eigenvalues on the diagonal.
using DgebalFn = void(char* job, int* n, double* a, int* lda, int* ilo, int* ihi, double* scale,
                      int* info);
// Double-shift QR iteration on an upper Hessenberg matrix (eigenvalues only with wantt = wantz =
// 0). Uses only level-1 operations on short vectors, so it never enters the BLAS's own threads.
using DlahqrFn = void(int* wantt, int* wantz, int* n, int* ilo, int* ihi, double* h, int* ldh,
                      double* wr, double* wi, int* iloz, int* ihiz, double* z, int* ldz, int* info);

// Symmetric rank-k update C = alpha * op(A) op(A)^T + beta * C on one triangle of C (with
// trans = 'T': C = alpha * A^T A + beta * C for a k x n matrix A). A level-3 routine: SciPy's
// OpenBLAS may run it on threads of its own.
using DsyrkFn = void(char* uplo, char* trans, int* n, int* k, double* alpha, double* a, int* lda,
                     double* beta, double* c, int* ldc);

struct LapackRoutines {
  DgebalFn* dgebal = nullptr;
  DlahqrFn* dlahqr = nullptr;
};

}  // namespace lumora::matrix
