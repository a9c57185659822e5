// Eigenvalues of per-column difference matrices: every column x of the input becomes the m x m
// matrix of its pairwise differences, whose eigenvalues (ordered by size) form that column of the
// result. Columns run in parallel on a dedicated pool of min(processors, 10) threads.
#pragma once

#include "kernels/common/views.hpp"
#include "kernels/matrix/lapack_routines.hpp"

namespace lumora::matrix {

// Magnitudes of the eigenvalues of D[i][j] = x_i - x_j for 237-row input, largest first.
OwnedMatrix matrix_eigenvalue_analysis(MatrixView<const double> matrix);
// The same values (the matrix is filled by its upper triangle; the result is identical).
OwnedMatrix matrix_eigenvalue_analysis_optimized(MatrixView<const double> matrix);

// Eigenvalues of the modified matrix (x_i - x_j above the diagonal, |x_i - x_j| below), signed as
// described in eigen_analysis.cpp, sorted by absolute value (largest first, stable).
OwnedMatrix matrix_eigenvalue_analysis_modified(MatrixView<const double> matrix,
                                                const LapackRoutines& lapack);

// The modified quantity with size tiers (eigenvalues up to 100 rows, a closed formula up to 200, a
// 45-point sample up to 250, NaN beyond), counters of each column's outcome, and an optional
// statistics block on standard output.
OwnedMatrix matrix_eigenvalue_analysis_modified_ultra(MatrixView<const double> matrix,
                                                      bool print_stats,
                                                      const LapackRoutines& lapack);

}  // namespace lumora::matrix
