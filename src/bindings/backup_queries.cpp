// Bindings of the backup queries: read a task runner's backup file back into NumPy arrays.
#include "bindings/backup_results.hpp"
#include "frame/registry.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/runner/backup_tables.hpp"

namespace lumora::bindings {
using namespace frame;
using runner::BackupColumns;
using runner::FactorBlock;
using runner::RowFilter;

namespace {

namespace doc {
// Each doc string is the Python help text of the binding that names it. Their examples assume a
// file written by run_pools_queue with three factor values per task.
constexpr const char* kFast = R"(以字典形式快速读取备份文件，可按日期与代码过滤，并可指定线程数。

记录在线程池上并行解析，结果行始终保持文件中的顺序，与线程数无关。

参数
----------
backup_file : str
    备份文件路径。
num_threads : int, 可选
    解析记录使用的线程数；None 或 0 表示使用全部逻辑处理器。超过 4096 时按 4096 计。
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
>>> from lumora import run_pools_queue, query_backup_fast
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> data = query_backup_fast("backup.bin", num_threads=2, dates=[20240102])
>>> data["factors"]
array([[0.2, 1. , 1. ],
       [0.2, 0. , 1. ]])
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
>>> from lumora import run_pools_queue, query_backup_single_column
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> data = query_backup_single_column("backup.bin", 0)
>>> data["factor"]
array([0.2, 0.2, 0.3])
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
>>> from lumora import run_pools_queue, query_backup_single_column_with_filter
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> data = query_backup_single_column_with_filter("backup.bin", 1, codes=["000001"])
>>> data["date"], data["factor"]
(array([20240102, 20240103]), array([1., 1.]))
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
>>> from lumora import run_pools_queue, query_backup_columns_range_with_filter
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> data = query_backup_columns_range_with_filter("backup.bin", 0, 1, dates=[20240102])
>>> data["factors"]
array([[0.2, 1. ],
       [0.2, 0. ]])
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
>>> from lumora import run_pools_queue, query_backup_factor_only
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> query_backup_factor_only("backup.bin", 0)
array([0.2, 0.2, 0.3])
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
>>> from lumora import run_pools_queue, query_backup_factor_only_with_filter
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> query_backup_factor_only_with_filter("backup.bin", 0, dates=[20240102])
array([0.2, 0.2])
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
>>> from lumora import run_pools_queue, query_backup_factor_only_ultra_fast
>>> def factors(date, code):
...     return [date % 100 / 10, float(code[-1]), 1.0]
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> run_pools_queue(factors, tasks, 1, "backup.bin", 3, return_results=False)
>>> query_backup_factor_only_ultra_fast("backup.bin", 0)
array([0.2, 0.2, 0.3])
)";
}  // namespace doc

using Dates = std::optional<std::vector<std::int64_t>>;
using Codes = std::optional<std::vector<std::string>>;

// Turns the optional Python lists into the filter's sets. An absent list leaves that member unset.
// A present but empty list sets it to an empty set, which the help text describes as letting no
// record through. Duplicate entries collapse into one set entry.
RowFilter make_filter(Dates&& dates, Codes&& codes) {
  RowFilter filter;
  if (dates) filter.dates.emplace(dates->begin(), dates->end());
  if (codes) {
    // The emplace runs first so that the optional holds a set even when codes is an empty list.
    filter.codes.emplace();
    // Each string is moved out of the caller's vector, which is why the lists are taken by rvalue
    // reference.
    for (auto& c : *codes) filter.codes->insert(std::move(c));
  }
  return filter;
}

// --- columns shaped as numpy.array(list) would shape them ----------------------------------------

// No rows make an empty float64 array, whatever the column's item type.
Ref empty_array() { return to_python(std::vector<double>{}); }

// numpy.array([]) gives float64, so a column with no rows becomes an empty float64 array rather
// than an empty int64 one.
Ref int_column(runner::IntColumn&& c) {
  if (c.rows() == 0) return empty_array();
  return to_python(std::move(c));
}

// Strings are packed into a unicode array with the column's width per item. Zero rows skip this
// and yield the same empty float64 array.
Ref code_column(runner::CodeColumn&& c) {
  if (c.cells.rows() == 0) return empty_array();
  return unicode_array(std::move(c.cells), c.width);
}

// The factor values are converted as they are, even with zero rows.
Ref factor_block(FactorBlock&& f) { return to_python(std::move(f.values)); }

// The dict of query_backup_fast and of a legacy file for query_backup.
Ref full_table(BackupColumns&& t) {
  // A file with no records gives an empty dict rather than a dict of empty arrays.
  if (t.no_records) return DictBuilder().finish();
  return DictBuilder()
      .set("date", int_column(std::move(t.dates)))
      .set("code", code_column(std::move(t.codes)))
      .set("timestamp", int_column(std::move(t.timestamps)))
      .set("factors", factor_block(std::move(t.factors)))
      .finish();
}

// The dicts of the column readers: "factor" for one column, "factors" for a range.
Ref column_table(BackupColumns&& t, const char* factor_key) {
  // Unlike full_table, there is no empty-dict case. Zero rows still give all three keys, each
  // holding an empty array.
  return DictBuilder()
      .set("date", int_column(std::move(t.dates)))
      .set("code", code_column(std::move(t.codes)))
      .set(factor_key, factor_block(std::move(t.factors)))
      .finish();
}

// The file is read with the interpreter lock released. The dict is built afterwards with the lock
// held, since DictBuilder creates Python objects.
Ref single_column(const std::string& path, std::uint32_t column, RowFilter&& filter) {
  return column_table(
      without_gil([&] { return runner::query_single_column(path, column, filter); }), "factor");
}

// Makes no Python calls, so query_backup_factor_only can run it whole inside without_gil.
NativeArray<double> factor_only(const std::string& path, std::uint32_t column, Dates dates,
                                Codes codes) {
  return runner::query_factor_only(path, column, make_filter(std::move(dates), std::move(codes)));
}

// Annotation for the dicts built by full_table and column_table.
constexpr const char* kColumnsType = "dict[str, NDArray[Any]]";

}  // namespace

// Unlike make_filter, the sets arrive already built. dates is assigned as a whole, and codes is
// copied element by element into the filter's code container. The default arguments leave both
// unset, which query_backup relies on.
Ref query_backup_result(const std::string& path,
                        const std::optional<std::unordered_set<std::int64_t>>& dates,
                        const std::optional<std::unordered_set<std::string>>& codes) {
  RowFilter filter;
  filter.dates = dates;
  if (codes) filter.codes.emplace(codes->begin(), codes->end());
  // The reader returns a variant: a matrix for the newer file versions, a column table for a
  // legacy file, or another alternative.
  runner::BackupContents contents = without_gil([&] { return runner::query_backup(path, filter); });
  // In matrix form, the float64 table converts straight to a 2-D array.
  if (auto* matrix = std::get_if<runner::BackupMatrix>(&contents))
    return to_python(std::move(matrix->table));
  if (auto* table = std::get_if<BackupColumns>(&contents)) return full_table(std::move(*table));
  // Any other alternative of the variant becomes Python's None.
  return Ref::borrow(Py_None);
}

// Exposed with only the path, so query_backup_result's filters stay at their defaults and every
// row is returned.
const Function query_backup = define(
    "query_backup", "", returns(kQueryBackupResultType),
    [](const std::string& path) { return query_backup_result(path); },
    required<Str>("backup_file"));

// num_threads passes through as an optional, so None reaches the reader as an empty value. The
// help text gives 0 the same meaning.
const Function query_backup_fast = define(
    "query_backup_fast", doc::kFast, returns(kColumnsType),
    [](const std::string& path, std::optional<std::uint32_t> num_threads, Dates dates,
       Codes codes) {
      // The filter is built before the lock is released, and the reading lambda captures it by
      // reference.
      RowFilter filter = make_filter(std::move(dates), std::move(codes));
      return full_table(
          without_gil([&] { return runner::query_backup_fast(path, num_threads, filter); }));
    },
    required<Str>("backup_file"), optional<Opt<Count>>("num_threads"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

// Shares single_column with the filtered variant. Only the filter it passes differs.
const Function query_backup_single_column = define(
    "query_backup_single_column", doc::kSingleColumn, returns(kColumnsType),
    [](const std::string& path, std::uint32_t column_index) {
      // A default RowFilter leaves both conditions unset, so every record is kept.
      return single_column(path, column_index, RowFilter{});
    },
    required<Str>("backup_file"), required<Count>("column_index"));

const Function query_backup_single_column_with_filter = define(
    "query_backup_single_column_with_filter", doc::kSingleColumnWithFilter, returns(kColumnsType),
    [](const std::string& path, std::uint32_t column_index, Dates dates, Codes codes) {
      // Same path as the unfiltered reader, but with the filter made from the optional lists.
      return single_column(path, column_index, make_filter(std::move(dates), std::move(codes)));
    },
    required<Str>("backup_file"), required<Count>("column_index"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

const Function query_backup_columns_range_with_filter = define(
    "query_backup_columns_range_with_filter", doc::kColumnsRange, returns(kColumnsType),
    [](const std::string& path, std::uint32_t column_start, std::uint32_t column_end, Dates dates,
       Codes codes) {
      // No ordering check between column_start and column_end happens here; both go to the reader
      // as given. With the inclusive range, 0 and 1 give a two-column "factors" matrix.
      RowFilter filter = make_filter(std::move(dates), std::move(codes));
      return column_table(without_gil([&] {
                            // The plural "factors" key marks range output, as opposed to
                            // single_column's "factor".
                            return runner::query_columns_range(path, column_start, column_end,
                                                               filter);
                          }),
                          "factors");
    },
    required<Str>("backup_file"), required<Count>("column_start"), required<Count>("column_end"),
    optional<Opt<SeqOf<Int64>>>("dates"), optional<Opt<SeqOf<Str>>>("codes"));

// The two braces give unset dates and codes. The whole read, including building the empty filter,
// runs without the interpreter lock.
const Function query_backup_factor_only = define(
    "query_backup_factor_only", doc::kFactorOnly,
    [](const std::string& path, std::uint32_t column_index) {
      return without_gil([&] { return factor_only(path, column_index, {}, {}); });
    },
    required<Str>("backup_file"), required<Count>("column_index"));

// factor_only is bound as it is, so its Dates and Codes parameters line up with the two optional
// sequence arguments.
const Function query_backup_factor_only_with_filter = bind<&factor_only>(
    "query_backup_factor_only_with_filter", doc::kFactorOnlyWithFilter, required<Str>("backup_file"),
    required<Count>("column_index"), optional<Opt<SeqOf<Int64>>>("dates"),
    optional<Opt<SeqOf<Str>>>("codes"));

// The reader is bound directly and takes only the path and the column, so no filter can be passed.
const Function query_backup_factor_only_ultra_fast = bind<&runner::query_factor_only_ultra_fast>(
    "query_backup_factor_only_ultra_fast", doc::kFactorOnlyUltraFast,
    required<Str>("backup_file"), required<Count>("column_index"));

}  // namespace lumora::bindings
