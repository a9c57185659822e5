// Record walks of the backup queries: header checks, row filters, and parallel extraction of the
// columns of a version-2 (or version-1) backup file, rows always in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kernels/common/thread_pool.hpp"
#include "kernels/runner/backup_file.hpp"

namespace lumora::runner {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CodeSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using DateSet = std::unordered_set<std::int64_t>;

// A row passes when (no date set or its date is in it) and (no code set or its code text is in
// it). An empty set lets nothing pass; an absent one lets everything pass.
struct RowFilter {
  std::optional<DateSet> dates;
  std::optional<CodeSet> codes;

  bool active() const { return dates.has_value() || codes.has_value(); }
  // `code_bytes` are the stored bytes; invalid UTF-8 is replaced before the lookup.
  bool pass(std::int64_t date, std::string_view code_bytes) const;
};

// The results of a legacy file that pass the filter, in file order.
std::vector<const TaskResult*> filter_results(const std::vector<TaskResult>& results,
                                              const RowFilter& filter);

// "列索引 {} 超出范围，因子列数为 {}" when column >= factor_count.
void check_column_index(std::uint32_t column, std::uint32_t factor_count);
// The range checks: start first, then end.
void check_column_range(std::uint32_t start, std::uint32_t end, std::uint32_t factor_count);

// Record-size check (header size == 68 + 8n), then truncation check, in the reader's language.
void check_layout(const OpenedBackup& file, Lang lang);

// The records of a checked version-2 (or version-1, `record_bytes` 2116) file that pass
// `filter`, in file order. Only called with an active filter; without one every record is a row.
std::vector<std::uint64_t> select_records(const OpenedBackup& file, std::size_t record_bytes,
                                          const RowFilter& filter, ThreadPool& pool);

// Where the column walk writes: row r of each non-null output comes from record rows[r] (or
// record r when `rows` is null). The caller allocates the outputs; workers write each row into
// its own slot, so the fresh memory is also first touched in parallel.
struct ColumnOutputs {
  std::int64_t* dates = nullptr;
  std::int64_t* timestamps = nullptr;
  double* factors = nullptr;  // row-major, column_end - column_begin values per row
  std::uint32_t column_begin = 0;
  std::uint32_t column_end = 0;
};
void extract_columns(const OpenedBackup& file, const std::vector<std::uint64_t>* rows,
                     std::size_t row_count, const ColumnOutputs& out, ThreadPool& pool);

// The stored code bytes of each row, for building the code array, and in `width` the
// code_width of those codes (measured in the same pass).
std::vector<std::string_view> row_codes(const OpenedBackup& file,
                                        const std::vector<std::uint64_t>* rows,
                                        std::size_t row_count, std::size_t& width,
                                        ThreadPool& pool);

// Factor `column` of every record read straight from the map at its fixed offset (no parsing,
// no filter), written to out[0 .. record count).
void read_factor_column(const OpenedBackup& file, std::uint32_t column, double* out,
                        ThreadPool& pool);

// query_backup's checks for a version-2 or version-1 file (after open_backup said Mapped):
// ValueError "No records found in backup file", then "Backup file appears to be truncated".
// Returns the record size to walk with (68 + 8n for version 2, 2116 for any other version).
std::size_t check_backup_matrix(const OpenedBackup& file);
// Fills the rows x (n + 3) table of query_backup: date, code as a number, timestamp, n factors.
void fill_backup_matrix(const OpenedBackup& file, std::size_t record_bytes,
                        const std::vector<std::uint64_t>* rows, std::size_t row_count, double* out,
                        ThreadPool& pool);

// The code text parsed as a decimal floating-point number (sign, digits with optional fraction
// and exponent, or inf / infinity / nan in any case; nothing else around it).
std::optional<double> parse_code_number(std::string_view text);

// Width in code points of the widest code after invalid UTF-8 is replaced (at least 1), and the
// fill of a fixed-width UCS-4 table (rows * width, zero-padded) with those codes.
std::size_t code_width(const std::vector<std::string_view>& codes, ThreadPool& pool);
void fill_code_table(const std::vector<std::string_view>& codes, std::size_t width, char32_t* out,
                     ThreadPool& pool);

}  // namespace lumora::runner
