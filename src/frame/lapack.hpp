// SciPy's LAPACK for the kernels that need general eigenvalues and its BLAS for the correlation
// matrices, found through the function capsules of scipy.linalg.cython_lapack and cython_blas
// (SciPy's supported interface for other packages).
#pragma once

#include "kernels/matrix/lapack_routines.hpp"

namespace lumora::frame {

// The routines, looked up on the first call and kept for the process. Call with the interpreter
// lock held. Throws PythonError (ImportError or the import's own error set) when SciPy or one of
// the routines is missing or has an unexpected signature.
const matrix::LapackRoutines& lapack_routines();

// SciPy's dsyrk (scipy.linalg.cython_blas), looked up on the first call and kept for the process,
// or nullptr when SciPy's BLAS cannot be used (the Python error is cleared: callers then take a
// path without BLAS). Call with the interpreter lock held.
matrix::DsyrkFn* blas_dsyrk();

}  // namespace lumora::frame
