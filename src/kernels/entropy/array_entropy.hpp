// Shannon entropy (in nats) of the value distribution of arrays: real values grouped by their
// 10-decimal text, integers, and real values sorted into equal-width or equal-frequency bins.
// The matrix forms take the whole matrix in row-major order, or one slice per column (axis 0)
// or per row (axis 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/common/flat_tables.hpp"
#include "kernels/common/views.hpp"

namespace lumora::entropy {

// The group of a real value: equal exactly when the values print the same with "%.10f"
// (exact binary value rounded half to even, minus sign kept, so -0.0 and -1e-12 share a group
// apart from 0.0); each infinity has its own group and all NaNs share one.
Key128 value_group_key(double x);

double value_entropy(VectorView<const double> data);
double value_entropy(MatrixView<const double> data);
// Throws ValueError unless axis is 0 or 1.
std::vector<double> value_entropy(MatrixView<const double> data, std::int32_t axis);

double integer_entropy(VectorView<const std::int64_t> data);
double integer_entropy(MatrixView<const std::int64_t> data);
std::vector<double> integer_entropy(MatrixView<const std::int64_t> data, std::int32_t axis);

// `method` absent means "equal_width". An empty vector gives 0.0 before any check.
double binned_entropy(VectorView<const double> data, std::uint32_t n_bins,
                      const std::optional<std::string>& method);
double binned_entropy(MatrixView<const double> data, std::uint32_t n_bins,
                      const std::optional<std::string>& method);
std::vector<double> binned_entropy(MatrixView<const double> data, std::uint32_t n_bins,
                                   const std::optional<std::string>& method, std::int32_t axis);

}  // namespace lumora::entropy
