// SciPy's LAPACK for the kernels that need general eigenvalues, found through the function
// capsules of scipy.linalg.cython_lapack (SciPy's supported interface for other packages).
#pragma once

#include "kernels/matrix/lapack_routines.hpp"

namespace lumora::frame {

// The routines, looked up on the first call and kept for the process. Call with the interpreter
// lock held. Throws PythonError (ImportError or the import's own error set) when SciPy or one of
// the routines is missing or has an unexpected signature.
const matrix::LapackRoutines& lapack_routines();

}  // namespace lumora::frame
