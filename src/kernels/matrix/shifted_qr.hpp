// Eigenvalues by explicitly shifted QR iteration on a small dense matrix, with a time limit.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "kernels/common/deadline.hpp"

namespace lumora::matrix {

enum class QrStatus { kDone, kTimedOut, kUnstable };

// Iterates on the n x n row-major matrix `b` (overwritten; n >= 2): at most 500 steps of
// B - mu*I = QR (Householder, R with a non-negative diagonal), B = RQ + mu*I, with mu the
// eigenvalue of the trailing 2 x 2 block nearer to its last diagonal element. Every 20th step stops
// once B is block upper triangular (elements below the diagonal under 1e-10 apart from the
// sub-diagonal elements of 2 x 2 blocks, as the read-off splits them); every 50th step fails when an
// element exceeds 1e15. The deadline is read every 5th step and once at the end (kTimedOut). On
// kDone the eigenvalues read off B's diagonal and its 2 x 2 blocks are in `out`.
QrStatus shifted_qr_eigenvalues(std::vector<double>& b, std::size_t n, const Deadline& deadline,
                                std::vector<std::complex<double>>& out);

}  // namespace lumora::matrix
