// The eight backup queries in native form: open the file, dispatch between the record walk of
// a version-2 (or version-1) file and the legacy batch stream, apply the filters and the column
// selection, and return the columns in the shapes the Python results take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernels/common/native_array.hpp"
#include "kernels/runner/backup_query.hpp"

namespace lumora::runner {

// A column of int64 values (dates or timestamps). No rows shows as an empty float64 array, which
// is what NumPy makes of an empty list.
using IntColumn = NativeArray<std::int64_t>;

// Codes as a fixed-width UCS-4 column: `rows` cells of `width` code points, zero-padded (NumPy's
// '<U{width}'). No rows shows as an empty float64 array.
struct CodeColumn {
  NativeArray<char32_t> cells;  // rows x width
  std::size_t width = 1;
};

// Factors of the selected rows, flat or rows x cols, always float64 (legacy results of fewer
// factors than the widest are padded with NaN).
struct FactorBlock {
  NativeArray<double> values;
};

// The columns of one dict result; which keys a query shows is the query's own.
struct BackupColumns {
  bool no_records = false;  // the header counts no record (query_backup_fast shows {})
  IntColumn dates;
  CodeColumn codes;
  IntColumn timestamps;
  FactorBlock factors;
};

// What query_backup returns: nothing for a missing file, the rows x (3 + n) table of a version-2
// or version-1 file, or the columns of a legacy file.
struct BackupMatrix {
  NativeArray<double> table;
};
using BackupContents = std::variant<std::monostate, BackupMatrix, BackupColumns>;

BackupContents query_backup(const std::string& path, const RowFilter& filter);

// num_threads: a dedicated pool of that many threads, at most kMaxPoolThreads (0: as many as the
// shared pool has).
BackupColumns query_backup_fast(const std::string& path, std::optional<std::uint32_t> num_threads,
                                const RowFilter& filter);

// "factor" (kFlat) of column `column`.
BackupColumns query_single_column(const std::string& path, std::uint32_t column,
                                  const RowFilter& filter);

// "factors" of the inclusive column range.
BackupColumns query_columns_range(const std::string& path, std::uint32_t column_start,
                                  std::uint32_t column_end, const RowFilter& filter);

NativeArray<double> query_factor_only(const std::string& path, std::uint32_t column,
                                      const RowFilter& filter);

// Factor `column` of every record read at its fixed offset, without parsing records.
NativeArray<double> query_factor_only_ultra_fast(const std::string& path, std::uint32_t column);

}  // namespace lumora::runner
