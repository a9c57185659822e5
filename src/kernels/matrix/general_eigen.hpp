// Eigenvalues of a dense real square matrix: LAPACK balancing, a Householder reduction to upper
// Hessenberg form, and LAPACK's double-shift Schur iteration.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/matrix/lapack_routines.hpp"

namespace lumora::matrix {

// Workspace for one thread; reused from column to column.
struct EigenWork {
  std::vector<double> a;  // n*n, column-major
  std::vector<double> wr, wi, scale, v, w;
  void resize(std::size_t n);
};

// Computes the n eigenvalues (real parts in work.wr, imaginary parts in work.wi) of the matrix the
// caller wrote into work.a (column-major, leading dimension n); work.a is overwritten. Returns
// false when the iteration did not converge.
bool general_eigenvalues(const LapackRoutines& lapack, std::size_t n, EigenWork& work);

}  // namespace lumora::matrix
