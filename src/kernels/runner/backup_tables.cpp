// The backup queries in native form: file dispatch, filters, column selection and the shapes of
// the results. Record walks run on a thread pool and keep file order (backup_query).
#include "kernels/runner/backup_tables.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"

namespace lumora::runner {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
NativeArray<T> from_vector(const std::vector<T>& values) {
  NativeArray<T> out = NativeArray<T>::vector(values.size());
  std::copy(values.begin(), values.end(), out.data());
  return out;
}

CodeColumn code_column(const std::vector<std::string_view>& codes, std::size_t width,
                       ThreadPool& pool) {
  CodeColumn out;
  out.width = width;
  out.cells = NativeArray<char32_t>::matrix(codes.size(), width);
  if (!codes.empty()) fill_code_table(codes, width, out.cells.data(), pool);
  return out;
}

CodeColumn code_column(const std::vector<std::string_view>& codes, ThreadPool& pool) {
  return code_column(codes, codes.empty() ? 1 : code_width(codes, pool), pool);
}

// --- rows of a version-2 file ------------------------------------------------------------------

// The rows that pass the filter: every record, or the selected ones.
struct Selection {
  std::vector<std::uint64_t> records;
  bool all = true;
  std::size_t count = 0;
  const std::vector<std::uint64_t>* rows() const { return all ? nullptr : &records; }
};

Selection select(const OpenedBackup& file, std::size_t record_bytes, const RowFilter& filter,
                 ThreadPool& pool) {
  Selection s;
  s.all = !filter.active();
  if (!s.all) s.records = select_records(file, record_bytes, filter, pool);
  s.count = s.all ? file.header.record_count : s.records.size();
  return s;
}

// Dates (and timestamps when asked) and the factors of columns [begin, end) of the selected rows:
// a rows x width matrix when asked and both are non-zero, otherwise flat.
void extract(const OpenedBackup& file, const Selection& sel, bool with_timestamps,
             std::uint32_t begin, std::uint32_t end, bool as_matrix, BackupColumns& out,
             ThreadPool& pool) {
  const std::size_t rows = sel.count;
  const std::size_t width = end - begin;
  out.dates = IntColumn::vector(rows);
  if (with_timestamps) out.timestamps = IntColumn::vector(rows);
  const bool matrix = as_matrix && rows > 0 && width > 0;
  out.factors.values = matrix ? NativeArray<double>::matrix(rows, width)
                              : NativeArray<double>::vector(rows * width);
  ColumnOutputs cols;
  cols.dates = out.dates.data();
  cols.timestamps = with_timestamps ? out.timestamps.data() : nullptr;
  cols.factors = out.factors.values.data();
  cols.column_begin = begin;
  cols.column_end = end;
  extract_columns(file, sel.rows(), rows, cols, pool);
  std::size_t code_width = 1;
  const std::vector<std::string_view> codes =
      row_codes(file, sel.rows(), rows, code_width, pool);
  out.codes = code_column(codes, code_width, pool);
}

// --- legacy files ------------------------------------------------------------------------------

OpenedBackup open_existing(const std::string& path, Lang lang) {
  OpenedBackup file = open_backup(path, lang);
  if (file.kind == OpenedBackup::Kind::Missing) {
    throw FileNotFoundError(lang == Lang::English ? "Backup file not found" : "备份文件不存在");
  }
  return file;
}

std::vector<TaskResult> legacy_results(const OpenedBackup& file, Lang lang) {
  const bool en = lang == Lang::English;
  if (file.size() == 0) throw ValueError(en ? "Backup file is empty" : "备份文件为空");
  std::vector<TaskResult> results = read_legacy_stream(file.data(), file.size());
  if (results.empty()) {
    throw ValueError(en ? "No valid results found in backup file" : "备份文件中没有找到有效结果");
  }
  return results;
}

void legacy_keys(const std::vector<const TaskResult*>& rows, BackupColumns& out,
                 ThreadPool& pool) {
  std::vector<std::int64_t> dates;
  std::vector<std::string_view> codes;
  dates.reserve(rows.size());
  codes.reserve(rows.size());
  for (const TaskResult* r : rows) {
    dates.push_back(r->date);
    codes.emplace_back(r->code);
  }
  out.dates = from_vector(dates);
  out.codes = code_column(codes, pool);
}

// Factor `column` of each result, NaN where a result has fewer factors.
NativeArray<double> result_column(const std::vector<const TaskResult*>& rows,
                                  std::size_t column) {
  NativeArray<double> out = NativeArray<double>::vector(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& facs = rows[i]->facs;
    out.data()[i] = column < facs.size() ? facs[column] : kNaN;
  }
  return out;
}

// The most factors any of the rows holds.
std::size_t widest(const std::vector<const TaskResult*>& rows) {
  std::size_t width = 0;
  for (const TaskResult* r : rows) width = std::max(width, r->facs.size());
  return width;
}

// A rows x width matrix of factors `begin`, `begin` + 1, ... of each row, NaN where a row has no
// such factor: results of one legacy file may hold different factor counts, and a factor a result
// lacks reads as NaN, as in the column readers.
NativeArray<double> padded_factors(const std::vector<const TaskResult*>& rows, std::size_t begin,
                                   std::size_t width) {
  NativeArray<double> out = NativeArray<double>::matrix(rows.size(), width);
  double* cell = out.data();
  for (const TaskResult* r : rows) {
    for (std::size_t j = 0; j < width; ++j) {
      *cell++ = begin + j < r->facs.size() ? r->facs[begin + j] : kNaN;
    }
  }
  return out;
}

// The table of a legacy file for query_backup and query_backup_fast: as many factor columns as
// the widest row holds (the first result's count when no row passes).
BackupColumns legacy_table(const OpenedBackup& file, const RowFilter& filter) {
  const std::vector<TaskResult> results = legacy_results(file, Lang::English);
  const std::vector<const TaskResult*> rows = filter_results(results, filter);
  BackupColumns out;
  legacy_keys(rows, out, shared_pool());
  std::vector<std::int64_t> timestamps;
  timestamps.reserve(rows.size());
  for (const TaskResult* r : rows) timestamps.push_back(r->timestamp);
  out.timestamps = from_vector(timestamps);
  out.factors.values =
      padded_factors(rows, 0, rows.empty() ? results.front().facs.size() : widest(rows));
  return out;
}

// Empty columns for a file whose header counts no record.
BackupColumns no_records() {
  BackupColumns out;
  out.no_records = true;
  out.codes.cells = NativeArray<char32_t>::matrix(0, 1);
  return out;
}

// Starts a dedicated pool of `threads` threads, with the designed message when it cannot start.
void start_pool(std::optional<ThreadPool>& pool, std::uint32_t threads) {
  try {
    pool.emplace(threads);
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("Failed to create thread pool: ") + e.what());
  } catch (const std::bad_alloc&) {
    // Too many threads to even hold their handles.
    throw RuntimeError("Failed to create thread pool: " + std::generic_category().message(ENOMEM));
  } catch (const std::length_error& e) {
    throw RuntimeError(std::string("Failed to create thread pool: ") + e.what());
  }
}

}  // namespace

BackupContents query_backup(const std::string& path, const RowFilter& filter) {
  const OpenedBackup file = open_backup(path, Lang::English);
  switch (file.kind) {
    case OpenedBackup::Kind::Missing:
      return std::monostate{};
    case OpenedBackup::Kind::Legacy:
      return legacy_table(file, filter);
    case OpenedBackup::Kind::Mapped:
      break;
  }
  const std::size_t record_bytes = check_backup_matrix(file);
  ThreadPool& pool = shared_pool();
  const Selection sel = select(file, record_bytes, filter, pool);
  BackupMatrix out{NativeArray<double>::matrix(sel.count, std::size_t{file.header.factor_count} + 3)};
  fill_backup_matrix(file, record_bytes, sel.rows(), sel.count, out.table.data(), pool);
  return out;
}

BackupColumns query_backup_fast(const std::string& path, std::optional<std::uint32_t> num_threads,
                                const RowFilter& filter) {
  const OpenedBackup file = open_existing(path, Lang::English);
  if (file.kind == OpenedBackup::Kind::Legacy) return legacy_table(file, filter);
  if (file.header.record_count == 0) return no_records();
  check_layout(file, Lang::English);
  std::optional<ThreadPool> dedicated;
  // Capped, so that a mistyped count cannot exhaust the machine.
  if (num_threads && *num_threads > 0) {
    start_pool(dedicated, static_cast<std::uint32_t>(capped_thread_count(*num_threads)));
  }
  ThreadPool& pool = dedicated ? *dedicated : shared_pool();
  const std::uint32_t n = file.header.factor_count;
  BackupColumns out;
  extract(file, select(file, record_size(n), filter, pool), true, 0, n, true, out, pool);
  return out;
}

BackupColumns query_single_column(const std::string& path, std::uint32_t column,
                                  const RowFilter& filter) {
  const OpenedBackup file = open_existing(path, Lang::Chinese);
  ThreadPool& pool = shared_pool();
  if (file.kind == OpenedBackup::Kind::Legacy) {
    const std::vector<TaskResult> results = legacy_results(file, Lang::Chinese);
    const std::vector<const TaskResult*> rows = filter_results(results, filter);
    BackupColumns out;
    legacy_keys(rows, out, pool);
    out.factors.values = result_column(rows, column);
    return out;
  }
  if (file.header.record_count == 0) return no_records();
  check_column_index(column, file.header.factor_count);
  check_layout(file, Lang::Chinese);
  BackupColumns out;
  const Selection sel = select(file, record_size(file.header.factor_count), filter, pool);
  extract(file, sel, false, column, column + 1, false, out, pool);
  return out;
}

BackupColumns query_columns_range(const std::string& path, std::uint32_t column_start,
                                  std::uint32_t column_end, const RowFilter& filter) {
  if (column_start > column_end) throw ValueError("column_start must be <= column_end");
  const OpenedBackup file = open_existing(path, Lang::Chinese);
  ThreadPool& pool = shared_pool();
  if (file.kind == OpenedBackup::Kind::Legacy) {
    // Results without a factor at column_start are left out; the others give the factors from
    // column_start up to column_end or the last factor of the widest of them, NaN where a result
    // has fewer.
    const std::vector<TaskResult> results = legacy_results(file, Lang::Chinese);
    std::vector<const TaskResult*> rows;
    for (const TaskResult* r : filter_results(results, filter)) {
      if (column_start < r->facs.size()) rows.push_back(r);
    }
    BackupColumns out;
    legacy_keys(rows, out, pool);
    if (rows.empty()) {
      out.factors.values = NativeArray<double>::vector(0);
    } else {
      const std::size_t end = std::min<std::size_t>(column_end, widest(rows) - 1) + 1;
      out.factors.values = padded_factors(rows, column_start, end - column_start);
    }
    return out;
  }
  if (file.header.record_count == 0) return no_records();
  check_column_range(column_start, column_end, file.header.factor_count);
  check_layout(file, Lang::Chinese);
  BackupColumns out;
  const Selection sel = select(file, record_size(file.header.factor_count), filter, pool);
  extract(file, sel, false, column_start, column_end + 1, true, out, pool);
  return out;
}

NativeArray<double> query_factor_only(const std::string& path, std::uint32_t column,
                                      const RowFilter& filter) {
  const OpenedBackup file = open_existing(path, Lang::Chinese);
  if (file.kind == OpenedBackup::Kind::Legacy) {
    const std::vector<TaskResult> results = legacy_results(file, Lang::Chinese);
    check_column_index(column, static_cast<std::uint32_t>(results.front().facs.size()));
    return result_column(filter_results(results, filter), column);
  }
  if (file.header.record_count == 0) return NativeArray<double>::vector(0);
  check_column_index(column, file.header.factor_count);
  check_layout(file, Lang::Chinese);
  ThreadPool& pool = shared_pool();
  const Selection sel = select(file, record_size(file.header.factor_count), filter, pool);
  NativeArray<double> out = NativeArray<double>::vector(sel.count);
  ColumnOutputs cols;
  cols.factors = out.data();
  cols.column_begin = column;
  cols.column_end = column + 1;
  extract_columns(file, sel.rows(), sel.count, cols, pool);
  return out;
}

NativeArray<double> query_factor_only_ultra_fast(const std::string& path, std::uint32_t column) {
  const OpenedBackup file = open_existing(path, Lang::Chinese);
  if (file.kind == OpenedBackup::Kind::Legacy) return query_factor_only(path, column, RowFilter{});
  if (file.header.record_count == 0) return NativeArray<double>::vector(0);
  check_column_index(column, file.header.factor_count);
  check_layout(file, Lang::Chinese);
  NativeArray<double> out = NativeArray<double>::vector(file.header.record_count);
  read_factor_column(file, column, out.data(), shared_pool());
  return out;
}

}  // namespace lumora::runner
