// The hash join shared by the merge functions: tables reduced to rows of 64-bit key words,
// joined into the list of (row, row) pairs that make up the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::tables {

// `rows` key rows of `width` 64-bit words each, row-major. Two rows are the same key when all
// their words are equal.
struct KeyRows {
  const std::uint64_t* words = nullptr;
  std::size_t rows = 0;
  std::size_t width = 0;
  const std::uint64_t* row(std::size_t i) const { return words + i * width; }
};

enum class JoinKind { kInner, kLeft, kRight, kOuter };

// "inner", "left", "right" or "outer"; anything else is a ValueError.
JoinKind parse_join_kind(const std::string& how);

inline constexpr std::int64_t kNoRow = -1;

// The output rows of a join, as pairs of source rows. `first` indexes the table whose cells come
// first in an output row (the left table, or the right table for a right join), `second` the
// other table; kNoRow where that side has no row.
struct JoinPlan {
  std::vector<std::int64_t> first;
  std::vector<std::int64_t> second;
};

// Joins `left` and `right` on their key rows. The index is built over the right table (over the
// left one for a right join) and probed with the other table's rows in order; each probe row
// yields its matches in ascending row order, or one unmatched row for "left", "right" and
// "outer". An outer join then appends the right rows whose key no left row matched, key by key
// in order of first appearance in the right table. Key rows of different widths never match.
JoinPlan join_rows(const KeyRows& left, const KeyRows& right, JoinKind how);

// Numbers distinct byte strings 0, 1, 2, ... in order of first appearance, so that text keys
// become key words.
class StringIds {
 public:
  StringIds();
  ~StringIds();
  StringIds(const StringIds&) = delete;
  StringIds& operator=(const StringIds&) = delete;
  std::uint64_t id(std::string_view bytes);
  // The same, with a well-mixed hash of the bytes that the caller already has (equal bytes must
  // always come with equal hashes within one StringIds).
  std::uint64_t id(std::string_view bytes, std::uint64_t hash);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace lumora::tables
