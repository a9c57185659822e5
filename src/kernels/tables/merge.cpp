// Float64 merges: argument checks, bit-pattern key rows and the join plans.
#include "merge.hpp"

#include <algorithm>
#include <bit>

#include "kernels/common/errors.hpp"

namespace lumora::tables {

// Runs first in merge_plan, so a count mismatch is reported before any column or join-type error.
void check_key_counts(const KeyColumns& left_keys, const KeyColumns& right_keys) {
  if (left_keys.size() != right_keys.size()) {
    throw ValueError("左表和右表的连接键数量必须相同");
  }
}

// An empty optional skips that side's check. The left side is checked first, so its error wins
// when both sides are out of range.
void check_key_columns(const KeyColumns& left_keys, std::optional<std::size_t> left_cols,
                       const KeyColumns& right_keys, std::optional<std::size_t> right_cols) {
  auto fits = [](const KeyColumns& keys, std::size_t cols) {
    return std::all_of(keys.begin(), keys.end(), [&](std::uint32_t k) { return k < cols; });
  };
  if (left_cols && !fits(left_keys, *left_cols)) throw ValueError("左表连接键索引超出范围");
  if (right_cols && !fits(right_keys, *right_cols)) throw ValueError("右表连接键索引超出范围");
}

// Fills column by column into row-major storage. With keys {3, 1}, words[0] is row 0's column 3
// and words[1] is its column 1. Bit patterns make equality exact, with no tolerance.
std::vector<std::uint64_t> key_words(MatrixView<const double> table, const KeyColumns& keys) {
  const std::size_t rows = static_cast<std::size_t>(table.rows());
  const std::size_t width = keys.size();
  std::vector<std::uint64_t> words(rows * width);
  for (std::size_t t = 0; t < width; ++t) {
    const VectorView<const double> column = table.col(keys[t]);
    for (std::size_t i = 0; i < rows; ++i) {
      words[i * width + t] = std::bit_cast<std::uint64_t>(column[static_cast<std::ptrdiff_t>(i)]);
    }
  }
  return words;
}

JoinPlan merge_plan(MatrixView<const double> left, MatrixView<const double> right,
                    const KeyColumns& left_keys, const KeyColumns& right_keys,
                    const std::string& how) {
  check_key_counts(left_keys, right_keys);
  check_key_columns(left_keys, static_cast<std::size_t>(left.cols()), right_keys,
                    static_cast<std::size_t>(right.cols()));
  // The join type is parsed after the key checks, so bad key lists are reported before an unknown
  // type.
  const JoinKind kind = parse_join_kind(how);
  const std::vector<std::uint64_t> lw = key_words(left, left_keys);
  const std::vector<std::uint64_t> rw = key_words(right, right_keys);
  // KeyRows only borrows lw and rw, which live until join_rows returns. The plan holds row indices
  // only.
  return join_rows(KeyRows{lw.data(), static_cast<std::size_t>(left.rows()), left_keys.size()},
                   KeyRows{rw.data(), static_cast<std::size_t>(right.rows()), right_keys.size()},
                   kind);
}

// Key lists of different lengths are not checked here. Their key widths differ, so join_rows
// matches no row.
InnerJoin inner_join_plan(MatrixView<const double> left, MatrixView<const double> right,
                          const KeyColumns& left_keys, const KeyColumns& right_keys) {
  check_key_columns(left_keys, static_cast<std::size_t>(left.cols()), right_keys,
                    static_cast<std::size_t>(right.cols()));
  InnerJoin out;
  // Column numbers that appear in right_keys are left out, even when listed more than once. The
  // rest stay in ascending order.
  for (std::ptrdiff_t c = 0; c < right.cols(); ++c) {
    if (std::find(right_keys.begin(), right_keys.end(), static_cast<std::uint32_t>(c)) ==
        right_keys.end()) {
      out.right_columns.push_back(c);
    }
  }
  const std::vector<std::uint64_t> lw = key_words(left, left_keys);
  const std::vector<std::uint64_t> rw = key_words(right, right_keys);
  out.plan =
      join_rows(KeyRows{lw.data(), static_cast<std::size_t>(left.rows()), left_keys.size()},
                KeyRows{rw.data(), static_cast<std::size_t>(right.rows()), right_keys.size()},
                JoinKind::kInner);
  return out;
}

}  // namespace lumora::tables
