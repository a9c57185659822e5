// Merges of float64 tables on key columns compared by bit pattern: the checks, the key rows
// and the join plans that the bindings turn into Python rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "join.hpp"
#include "kernels/common/views.hpp"

namespace lumora::tables {

using KeyColumns = std::vector<std::uint32_t>;

// The argument checks of a merge, in their fixed order. The key lists must be equally long.
void check_key_counts(const KeyColumns& left_keys, const KeyColumns& right_keys);
// Every key column must exist; a table whose column count is unknown (no rows) is not checked.
void check_key_columns(const KeyColumns& left_keys, std::optional<std::size_t> left_cols,
                       const KeyColumns& right_keys, std::optional<std::size_t> right_cols);

// The bit patterns of the key columns of every row, row-major.
std::vector<std::uint64_t> key_words(MatrixView<const double> table, const KeyColumns& keys);

// Checks the arguments of a float64 merge and joins the tables on the bit patterns of their key
// columns (so 0.0 and -0.0 differ, and NaN matches a NaN with the same bits).
JoinPlan merge_plan(MatrixView<const double> left, MatrixView<const double> right,
                    const KeyColumns& left_keys, const KeyColumns& right_keys,
                    const std::string& how);

// Inner join for DataFrame value matrices: key lists of different lengths match nothing. Also
// returns the right table's columns that are not key columns, in column order.
struct InnerJoin {
  JoinPlan plan;
  std::vector<std::ptrdiff_t> right_columns;
};
InnerJoin inner_join_plan(MatrixView<const double> left, MatrixView<const double> right,
                          const KeyColumns& left_keys, const KeyColumns& right_keys);

}  // namespace lumora::tables
