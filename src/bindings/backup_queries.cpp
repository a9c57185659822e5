// Bindings of the backup queries: read a task runner's backup file back into NumPy arrays.
#include <cerrno>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "bindings/backup_results.hpp"
#include "frame/registry.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "kernels/runner/backup_query.hpp"

namespace lumora::bindings {
using namespace frame;
using runner::Lang;
using runner::OpenedBackup;
using runner::RowFilter;
using runner::TaskResult;

namespace {

namespace doc {
constexpr const char* kFast = R"(以字典形式快速读取备份文件，可按日期与代码过滤，并可指定线程数。

记录在线程池上并行解析，结果行始终保持文件中的顺序，与线程数无关。

参数
----------
backup_file : str
    备份文件路径。
num_threads : int, 可选
    解析记录使用的线程数；None 或 0 表示使用全部逻辑处理器。
dates : list of int, 可选
    只保留日期在此列表中的记录；None 表示不过滤，空列表则没有记录通过。
codes : list of str, 可选
    只保留代码在此列表中的记录；None 表示不过滤，空列表则没有记录通过。

返回值
-------
dict
    {"date": 整数数组, "code": 字符串数组, "timestamp": 整数数组, "factors": 行数 × 因子数 的 float64 矩阵}；
    文件中记录数为 0 时返回空字典。

示例
-------
>>> from lumora import query_backup_fast
>>> data = query_backup_fast("backup.bin", num_threads=4, dates=[20240102])
>>> data["factors"].shape
(2, 5)
)";

constexpr const char* kSingleColumn = R"(读取备份文件中的一个因子列，连同日期与代码。

参数
----------
backup_file : str
    备份文件路径。
column_index : int
    因子列索引，从 0 开始，只计因子列。

返回值
-------
dict
    {"date": 整数数组, "code": 字符串数组, "factor": 该因子列的一维 float64 数组}。

示例
-------
>>> from lumora import query_backup_single_column
>>> data = query_backup_single_column("backup.bin", 0)
>>> data["factor"][:3]
array([0.12, 0.35, 0.08])
)";

constexpr const char* kSingleColumnWithFilter = R"(读取备份文件中的一个因子列，可按日期与代码过滤。

参数
----------
backup_file : str
    备份文件路径。
column_index : int
    因子列索引，从 0 开始，只计因子列。
dates : list of int, 可选
    只保留日期在此列表中的记录；None 表示不过滤。
codes : list of str, 可选
    只保留代码在此列表中的记录；None 表示不过滤。

返回值
-------
dict
    {"date": 整数数组, "code": 字符串数组, "factor": 该因子列的一维 float64 数组}，只含通过过滤的行。

示例
-------
>>> from lumora import query_backup_single_column_with_filter
>>> data = query_backup_single_column_with_filter("backup.bin", 1, codes=["000001"])
>>> data["code"]
array(['000001', '000001'], dtype='<U6')
)";

constexpr const char* kColumnsRange =
    R"(读取备份文件中一段连续的因子列（含两端），可按日期与代码过滤。

参数
----------
backup_file : str
    备份文件路径。
column_start : int
    起始因子列索引，从 0 开始。
column_end : int
    结束因子列索引（包含），须不小于 column_start。
dates : list of int, 可选
    只保留日期在此列表中的记录；None 表示不过滤。
codes : list of str, 可选
    只保留代码在此列表中的记录；None 表示不过滤。

返回值
-------
dict
    {"date": 整数数组, "code": 字符串数组,
    "factors": 行数 × (column_end - column_start + 1) 的 float64 矩阵}。

示例
-------
>>> from lumora import query_backup_columns_range_with_filter
>>> data = query_backup_columns_range_with_filter("backup.bin", 0, 2, dates=[20240102])
>>> data["factors"].shape
(2, 3)
)";

constexpr const char* kFactorOnly = R"(只读取备份文件中的一个因子列，返回一维数组，不含日期与代码。

参数
----------
backup_file : str
    备份文件路径。
column_index : int
    因子列索引，从 0 开始，只计因子列。

返回值
-------
numpy.ndarray
    一维 float64 数组，每条记录一个值，顺序与文件一致。

示例
-------
>>> from lumora import query_backup_factor_only
>>> query_backup_factor_only("backup.bin", 0)
array([0.12, 0.35, 0.08])
)";

constexpr const char* kFactorOnlyWithFilter =
    R"(只读取备份文件中的一个因子列，可按日期与代码过滤，返回一维数组。

参数
----------
backup_file : str
    备份文件路径。
column_index : int
    因子列索引，从 0 开始，只计因子列。
dates : list of int, 可选
    只保留日期在此列表中的记录；None 表示不过滤。
codes : list of str, 可选
    只保留代码在此列表中的记录；None 表示不过滤。

返回值
-------
numpy.ndarray
    一维 float64 数组，每条通过过滤的记录一个值。

示例
-------
>>> from lumora import query_backup_factor_only_with_filter
>>> query_backup_factor_only_with_filter("backup.bin", 0, dates=[20240102])
array([0.12, 0.35])
)";

constexpr const char* kFactorOnlyUltraFast =
    R"(以最快方式读取备份文件中的一个因子列：直接按固定偏移读取每条记录的 8 个字节。

不解析日期与代码，也不支持过滤；结果与 query_backup_factor_only 相同。

参数
----------
backup_file : str
    备份文件路径。
column_index : int
    因子列索引，从 0 开始，只计因子列。

返回值
-------
numpy.ndarray
    一维 float64 数组，每条记录一个值，顺序与文件一致。

示例
-------
>>> from lumora import query_backup_factor_only_ultra_fast
>>> query_backup_factor_only_ultra_fast("backup.bin", 0)
array([0.12, 0.35, 0.08])
)";
}  // namespace doc

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RowFilter make_filter(std::optional<std::vector<std::int64_t>>&& dates,
                      std::optional<std::vector<std::string>>&& codes) {
  RowFilter filter;
  if (dates) filter.dates.emplace(dates->begin(), dates->end());
  if (codes) {
    filter.codes.emplace();
    for (auto& c : *codes) filter.codes->insert(std::move(c));
  }
  return filter;
}

// --- result pieces, shaped as numpy.array(list) would shape them ------------------------------

// An empty list becomes an empty float64 array whatever its intended item type.
Ref empty_array() { return to_python(std::vector<double>{}); }

Ref int_array(std::vector<std::int64_t>&& v) {
  if (v.empty()) return empty_array();
  return to_python(std::move(v));
}

// A fixed-width Unicode array ('<U{width}') of the codes, invalid UTF-8 replaced; `width` is
// the widest code's length in code points.
Ref code_array(const std::vector<std::string_view>& codes, std::size_t width, ThreadPool& pool) {
  if (codes.empty()) return empty_array();
  npy_intp dims[1] = {static_cast<npy_intp>(codes.size())};
  Ref array = checked(PyArray_New(&PyArray_Type, 1, dims, NPY_UNICODE, nullptr, nullptr,
                                  static_cast<int>(width * 4), 0, nullptr));
  auto* out = static_cast<char32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  runner::fill_code_table(codes, width, out, pool);
  return array;
}

Ref code_array(const std::vector<std::string_view>& codes, ThreadPool& pool) {
  if (codes.empty()) return empty_array();
  return code_array(codes, runner::code_width(codes, pool), pool);
}

// An uninitialised C-contiguous array of `type`; the kernels fill its buffer.
template <class T>
std::pair<Ref, T*> new_array(int type, npy_intp rows, npy_intp cols = -1) {
  npy_intp dims[2] = {rows, cols};
  Ref array = checked(PyArray_SimpleNew(cols < 0 ? 1 : 2, dims, type));
  return {array, static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())))};
}

// The rows of a version-2 file that pass the filter: every record, or the selected ones.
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
  if (!s.all) s.records = runner::select_records(file, record_bytes, filter, pool);
  s.count = s.all ? file.header.record_count : s.records.size();
  return s;
}

// Dates / timestamps (an integer array, or an empty float64 array for no rows) and factors
// (rows × width when both are non-zero, otherwise flat) of the selected rows.
struct Extracted {
  Ref dates, timestamps, factors;
};

Extracted extract(const OpenedBackup& file, const Selection& sel, bool timestamps,
                  std::uint32_t column_begin, std::uint32_t column_end, bool matrix,
                  ThreadPool& pool) {
  const auto rows = static_cast<npy_intp>(sel.count);
  const auto width = static_cast<npy_intp>(column_end - column_begin);
  runner::ColumnOutputs out;
  out.column_begin = column_begin;
  out.column_end = column_end;
  Extracted ex;
  if (rows == 0) {
    ex.dates = empty_array();
    ex.timestamps = empty_array();
  } else {
    std::tie(ex.dates, out.dates) = new_array<std::int64_t>(NPY_INT64, rows);
    if (timestamps)
      std::tie(ex.timestamps, out.timestamps) = new_array<std::int64_t>(NPY_INT64, rows);
  }
  if (matrix && rows > 0 && width > 0) {
    std::tie(ex.factors, out.factors) = new_array<double>(NPY_DOUBLE, rows, width);
  } else {
    std::tie(ex.factors, out.factors) = new_array<double>(NPY_DOUBLE, rows * width);
  }
  runner::extract_columns(file, sel.rows(), sel.count, out, pool);
  return ex;
}

Ref record_codes(const OpenedBackup& file, const Selection& sel, ThreadPool& pool) {
  std::size_t width = 1;
  const std::vector<std::string_view> codes =
      runner::row_codes(file, sel.rows(), sel.count, width, pool);
  return code_array(codes, width, pool);
}

std::vector<std::string_view> result_codes(const std::vector<const TaskResult*>& rows) {
  std::vector<std::string_view> codes;
  codes.reserve(rows.size());
  for (const TaskResult* r : rows) codes.emplace_back(r->code);
  return codes;
}

std::vector<std::int64_t> result_dates(const std::vector<const TaskResult*>& rows) {
  std::vector<std::int64_t> dates;
  dates.reserve(rows.size());
  for (const TaskResult* r : rows) dates.push_back(r->date);
  return dates;
}

// Factor `column` of each result, NaN where a result has fewer factors.
std::vector<double> result_column(const std::vector<const TaskResult*>& rows, std::size_t column) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const TaskResult* r : rows) out.push_back(column < r->facs.size() ? r->facs[column] : kNaN);
  return out;
}

// --- reading steps shared by the queries ------------------------------------------------------

OpenedBackup open_existing(const std::string& path, Lang lang) {
  OpenedBackup file = runner::open_backup(path, lang);
  if (file.kind == OpenedBackup::Kind::Missing) {
    throw FileNotFoundError(lang == Lang::English ? "Backup file not found" : "备份文件不存在");
  }
  return file;
}

std::vector<TaskResult> legacy_results(const OpenedBackup& file, Lang lang) {
  const bool en = lang == Lang::English;
  if (file.size() == 0) throw ValueError(en ? "Backup file is empty" : "备份文件为空");
  std::vector<TaskResult> results = runner::read_legacy_stream(file.data(), file.size());
  if (results.empty()) {
    throw ValueError(en ? "No valid results found in backup file" : "备份文件中没有找到有效结果");
  }
  return results;
}

// The dict of a legacy file for query_backup and query_backup_fast.
Ref legacy_table(const OpenedBackup& file, const RowFilter& filter) {
  const std::vector<TaskResult> results = legacy_results(file, Lang::English);
  const std::vector<const TaskResult*> rows = runner::filter_results(results, filter);
  std::vector<std::int64_t> timestamps;
  std::vector<double> flat;
  for (const TaskResult* r : rows) {
    timestamps.push_back(r->timestamp);
    flat.insert(flat.end(), r->facs.begin(), r->facs.end());
  }
  const std::size_t width = rows.empty() ? results.front().facs.size() : rows.front()->facs.size();
  Ref factors = to_python(std::move(flat));
  // numpy's reshape reports results of unequal lengths itself.
  factors = checked(PyObject_CallMethod(factors.get(), "reshape", "nn",
                                        static_cast<Py_ssize_t>(rows.size()),
                                        static_cast<Py_ssize_t>(width)));
  return DictBuilder()
      .set("date", int_array(result_dates(rows)))
      .set("code", code_array(result_codes(rows), shared_pool()))
      .set("timestamp", int_array(std::move(timestamps)))
      .set("factors", std::move(factors))
      .finish();
}

// query_backup_single_column(_with_filter).
Ref single_column(const std::string& path, std::uint32_t column, const RowFilter& filter) {
  const OpenedBackup file = open_existing(path, Lang::Chinese);
  ThreadPool& pool = shared_pool();
  if (file.kind == OpenedBackup::Kind::Legacy) {
    const std::vector<TaskResult> results = legacy_results(file, Lang::Chinese);
    const std::vector<const TaskResult*> rows = runner::filter_results(results, filter);
    return DictBuilder()
        .set("date", int_array(result_dates(rows)))
        .set("code", code_array(result_codes(rows), pool))
        .set("factor", result_column(rows, column))
        .finish();
  }
  if (file.header.record_count == 0) {
    return DictBuilder()
        .set("date", empty_array())
        .set("code", empty_array())
        .set("factor", empty_array())
        .finish();
  }
  runner::check_column_index(column, file.header.factor_count);
  runner::check_layout(file, Lang::Chinese);
  const Selection sel = select(file, runner::record_size(file.header.factor_count), filter, pool);
  Extracted ex = extract(file, sel, false, column, column + 1, false, pool);
  return DictBuilder()
      .set("date", ex.dates)
      .set("code", record_codes(file, sel, pool))
      .set("factor", ex.factors)
      .finish();
}

// query_backup_factor_only(_with_filter) and the legacy fallback of the ultra-fast reader.
Ref factor_only(const std::string& path, std::uint32_t column, const RowFilter& filter) {
  const OpenedBackup file = open_existing(path, Lang::Chinese);
  if (file.kind == OpenedBackup::Kind::Legacy) {
    const std::vector<TaskResult> results = legacy_results(file, Lang::Chinese);
    runner::check_column_index(column, static_cast<std::uint32_t>(results.front().facs.size()));
    return to_python(result_column(runner::filter_results(results, filter), column));
  }
  if (file.header.record_count == 0) return empty_array();
  runner::check_column_index(column, file.header.factor_count);
  runner::check_layout(file, Lang::Chinese);
  ThreadPool& pool = shared_pool();
  const Selection sel = select(file, runner::record_size(file.header.factor_count), filter, pool);
  return extract(file, sel, false, column, column + 1, false, pool).factors;
}

}  // namespace

Ref query_backup_result(const std::string& path,
                        const std::optional<std::unordered_set<std::int64_t>>& dates,
                        const std::optional<std::unordered_set<std::string>>& codes) {
  RowFilter filter;
  filter.dates = dates;
  if (codes) filter.codes.emplace(codes->begin(), codes->end());
  const OpenedBackup file = runner::open_backup(path, Lang::English);
  switch (file.kind) {
    case OpenedBackup::Kind::Missing:
      return Ref::borrow(Py_None);
    case OpenedBackup::Kind::Legacy:
      return legacy_table(file, filter);
    case OpenedBackup::Kind::Mapped:
      break;
  }
  const std::size_t record_bytes = runner::check_backup_matrix(file);
  ThreadPool& pool = shared_pool();
  const Selection sel = select(file, record_bytes, filter, pool);
  auto [table, out] = new_array<double>(NPY_DOUBLE, static_cast<npy_intp>(sel.count),
                                        static_cast<npy_intp>(file.header.factor_count) + 3);
  runner::fill_backup_matrix(file, record_bytes, sel.rows(), sel.count, out, pool);
  return table;
}

const Function query_backup = define(
    "query_backup", "", returns(kQueryBackupResultType), [](std::string path) { return query_backup_result(path); },
    required<Str>("backup_file"));

const Function query_backup_fast = define(
    "query_backup_fast", doc::kFast, returns("dict[str, NDArray[Any]]"),
    [](std::string path, std::optional<std::uint32_t> num_threads,
       std::optional<std::vector<std::int64_t>> dates,
       std::optional<std::vector<std::string>> codes) -> Ref {
      const RowFilter filter = make_filter(std::move(dates), std::move(codes));
      const OpenedBackup file = open_existing(path, Lang::English);
      if (file.kind == OpenedBackup::Kind::Legacy) return legacy_table(file, filter);
      if (file.header.record_count == 0) return DictBuilder().finish();
      runner::check_layout(file, Lang::English);

      std::optional<ThreadPool> dedicated;
      if (num_threads && *num_threads > 0) {
        try {
          dedicated.emplace(*num_threads);
        } catch (const std::system_error& e) {
          throw RuntimeError(std::string("Failed to create thread pool: ") + e.what());
        } catch (const std::bad_alloc&) {
          // Too many threads to even hold their handles.
          throw RuntimeError("Failed to create thread pool: " +
                             std::generic_category().message(ENOMEM));
        } catch (const std::length_error& e) {
          throw RuntimeError(std::string("Failed to create thread pool: ") + e.what());
        }
      }
      ThreadPool& pool = dedicated ? *dedicated : shared_pool();
      const std::uint32_t n = file.header.factor_count;
      const Selection sel = select(file, runner::record_size(n), filter, pool);
      Extracted ex = extract(file, sel, true, 0, n, true, pool);
      return DictBuilder()
          .set("date", ex.dates)
          .set("code", record_codes(file, sel, pool))
          .set("timestamp", ex.timestamps)
          .set("factors", ex.factors)
          .finish();
    },
    required<Str>("backup_file"), optional<Opt<Count>>("num_threads"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

const Function query_backup_single_column = define(
    "query_backup_single_column", doc::kSingleColumn, returns("dict[str, NDArray[Any]]"),
    [](std::string path, std::uint32_t column_index) {
      return single_column(path, column_index, RowFilter{});
    },
    required<Str>("backup_file"), required<Count>("column_index"));

const Function query_backup_single_column_with_filter = define(
    "query_backup_single_column_with_filter", doc::kSingleColumnWithFilter,
    returns("dict[str, NDArray[Any]]"),
    [](std::string path, std::uint32_t column_index, std::optional<std::vector<std::int64_t>> dates,
       std::optional<std::vector<std::string>> codes) {
      return single_column(path, column_index, make_filter(std::move(dates), std::move(codes)));
    },
    required<Str>("backup_file"), required<Count>("column_index"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

const Function query_backup_columns_range_with_filter = define(
    "query_backup_columns_range_with_filter", doc::kColumnsRange,
    returns("dict[str, NDArray[Any]]"),
    [](std::string path, std::uint32_t column_start, std::uint32_t column_end,
       std::optional<std::vector<std::int64_t>> dates,
       std::optional<std::vector<std::string>> codes) -> Ref {
      if (column_start > column_end) throw ValueError("column_start must be <= column_end");
      const RowFilter filter = make_filter(std::move(dates), std::move(codes));
      const OpenedBackup file = open_existing(path, Lang::Chinese);
      ThreadPool& pool = shared_pool();
      if (file.kind == OpenedBackup::Kind::Legacy) {
        // Results without a factor at column_start are left out; the others give the factors
        // from column_start up to column_end or their last one.
        const std::vector<TaskResult> results = legacy_results(file, Lang::Chinese);
        std::vector<const TaskResult*> rows;
        for (const TaskResult* r : runner::filter_results(results, filter)) {
          if (column_start < r->facs.size()) rows.push_back(r);
        }
        Ref lists = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto& facs = rows[i]->facs;
          const std::size_t end = std::min<std::size_t>(column_end, facs.size() - 1) + 1;
          std::vector<double> part(facs.begin() + column_start, facs.begin() + end);
          PyList_SET_ITEM(lists.get(), static_cast<Py_ssize_t>(i), as_list(part).release());
        }
        Ref numpy = checked(PyImport_ImportModule("numpy"));
        Ref factors = checked(PyObject_CallMethod(numpy.get(), "array", "O", lists.get()));
        return DictBuilder()
            .set("date", int_array(result_dates(rows)))
            .set("code", code_array(result_codes(rows), pool))
            .set("factors", std::move(factors))
            .finish();
      }
      if (file.header.record_count == 0) {
        return DictBuilder()
            .set("date", empty_array())
            .set("code", empty_array())
            .set("factors", empty_array())
            .finish();
      }
      runner::check_column_range(column_start, column_end, file.header.factor_count);
      runner::check_layout(file, Lang::Chinese);
      const Selection sel =
          select(file, runner::record_size(file.header.factor_count), filter, pool);
      Extracted ex = extract(file, sel, false, column_start, column_end + 1, true, pool);
      return DictBuilder()
          .set("date", ex.dates)
          .set("code", record_codes(file, sel, pool))
          .set("factors", ex.factors)
          .finish();
    },
    required<Str>("backup_file"), required<Count>("column_start"), required<Count>("column_end"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

const Function query_backup_factor_only = define(
    "query_backup_factor_only", doc::kFactorOnly, returns("NDArray[np.float64]"),
    [](std::string path, std::uint32_t column_index) {
      return factor_only(path, column_index, RowFilter{});
    },
    required<Str>("backup_file"), required<Count>("column_index"));

const Function query_backup_factor_only_with_filter = define(
    "query_backup_factor_only_with_filter", doc::kFactorOnlyWithFilter,
    returns("NDArray[np.float64]"),
    [](std::string path, std::uint32_t column_index, std::optional<std::vector<std::int64_t>> dates,
       std::optional<std::vector<std::string>> codes) {
      return factor_only(path, column_index, make_filter(std::move(dates), std::move(codes)));
    },
    required<Str>("backup_file"), required<Count>("column_index"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

const Function query_backup_factor_only_ultra_fast = define(
    "query_backup_factor_only_ultra_fast", doc::kFactorOnlyUltraFast,
    returns("NDArray[np.float64]"),
    [](std::string path, std::uint32_t column_index) -> Ref {
      const OpenedBackup file = open_existing(path, Lang::Chinese);
      if (file.kind == OpenedBackup::Kind::Legacy) {
        return factor_only(path, column_index, RowFilter{});
      }
      if (file.header.record_count == 0) return empty_array();
      runner::check_column_index(column_index, file.header.factor_count);
      runner::check_layout(file, Lang::Chinese);
      auto [column, out] =
          new_array<double>(NPY_DOUBLE, static_cast<npy_intp>(file.header.record_count));
      runner::read_factor_column(file, column_index, out, shared_pool());
      return column;
    },
    required<Str>("backup_file"), required<Count>("column_index"));

}  // namespace lumora::bindings
