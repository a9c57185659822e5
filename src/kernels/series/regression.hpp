// Ordinary least squares with an added intercept, solved through the normal equations.
#pragma once

#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::series {

// Coefficients [b0, b1, ..., bk] of y ~ b0 + x*b (x is n x k), followed by R^2 when
// `calculate_r2`. A singular system gives inf/NaN coefficients, never an error. Throws ValueError
// when y's length differs from x's rows, or when R^2 is asked for with no rows.
std::vector<double> ols(MatrixView<const double> x, VectorView<const double> y, bool calculate_r2);

// Fits on (x, y) as `ols` does and returns the predictions for the rows of `x_pred`. Throws
// ValueError when the shapes disagree.
std::vector<double> ols_predict(MatrixView<const double> x, VectorView<const double> y,
                                MatrixView<const double> x_pred);

// Fits on the rows of (x, y) that hold no NaN and returns y - y_hat for those rows, NaN for the
// others (all NaN when no row is usable). Throws ValueError when y's length differs from x's rows.
std::vector<double> ols_residuals(MatrixView<const double> x, VectorView<const double> y);

}  // namespace lumora::series
