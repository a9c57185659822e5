// Bindings of the merges and joins: the join itself runs natively on key words; these records
// read the tables, turn mixed key cells into key words and build the Python rows.
#include "kernels/tables/merge.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include "frame/registry.hpp"
#include "kernels/common/errors.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
constexpr const char* kFastMerge =
    R"(按键列连接两个 float64 二维数组，支持 inner、left、right、outer 四种连接方式。

键按 float64 的 64 位位模式比较：0.0 与 -0.0 是不同的键，位模式相同的 NaN 彼此匹配。
在右表上建立哈希索引，按顺序用左表各行查找；同一左行的多个匹配按右表行号升序输出。
"left" 连接中无匹配的左行输出一次，右侧填 NaN；"right" 连接在左表上建索引，
输出行以右表的值开头；"outer" 连接先输出 "left" 连接的全部结果，
再按右表中首次出现的顺序输出未被匹配的右表键对应的行（左侧填 NaN）。

参数
----------
left_data : numpy.ndarray
    左表，二维 float64 数组。
right_data : numpy.ndarray
    右表，二维 float64 数组。
left_keys : list[int]
    左表连接键的列索引。
right_keys : list[int]
    右表连接键的列索引，数量须与 left_keys 相同。
how : str, 默认 "inner"
    连接方式："inner"、"left"、"right" 或 "outer"。

返回值
-------
tuple
    ((left_indices, right_indices), rows)：两个等长列表给出每个输出行的来源行号
    （无对应行时为 None；"right" 连接中第一个列表为右表行号）；
    rows 为输出行的列表，每行是两表各列值（float）的拼接。

示例
-------
>>> import numpy as np
>>> from lumora import fast_merge
>>> left = np.array([[1.0, 10.0], [2.0, 20.0], [1.0, 30.0]])
>>> right = np.array([[1.0, 100.0], [3.0, 300.0]])
>>> (li, ri), rows = fast_merge(left, right, [0], [0])
>>> li, ri
([0, 2], [0, 0])
>>> rows
[[1.0, 10.0, 1.0, 100.0], [1.0, 30.0, 1.0, 100.0]]
)";

constexpr const char* kFastMergeMixed =
    R"(按键列连接两个任意类型的表（数值、字符串、时间戳等混合类型）。

表可以是行列表组成的列表、DataFrame（读取其 values），或任何具有二维 shape 属性、
可用 (行, 列) 下标取值的对象。键值按以下规则归一化：字符串按其 UTF-8 字节；
可转换为浮点数的对象（int、bool、float、NumPy 数值、Decimal）按 float64 位模式，
因此 1 与 1.0 匹配，而 "1" 不匹配；pandas Timestamp 按纳秒值；
类型名含 "date" 或 "time" 的对象（datetime、date、time、datetime64）按 str() 文本。
其他类型引发 TypeError。连接方式与输出顺序同 fast_merge，缺失一侧的单元格为 None。

参数
----------
left_data : list[list] | pandas.DataFrame | array_like
    左表。
right_data : list[list] | pandas.DataFrame | array_like
    右表。
left_keys : list[int]
    左表连接键的列索引。
right_keys : list[int]
    右表连接键的列索引，数量须与 left_keys 相同。
how : str, 默认 "inner"
    连接方式："inner"、"left"、"right" 或 "outer"。

返回值
-------
tuple
    ((left_indices, right_indices), rows)：来源行号列表（无对应行时为 None）与输出行列表，
    输出行中的单元格为输入中的原对象。

示例
-------
>>> from lumora import fast_merge_mixed
>>> left = [["000001", 1.5], ["000002", 2.5]]
>>> right = [["000001", "平安银行"], ["000003", "万科A"]]
>>> fast_merge_mixed(left, right, [0], [0], how="left")
(([0, 1], [0, None]), [['000001', 1.5, '000001', '平安银行'], ['000002', 2.5, None, None]])
)";

constexpr const char* kFastInnerJoinDataframes =
    R"(对两个数值 DataFrame 做内连接，输出行中去掉右表的键列。

读取两个 DataFrame 的 values（须为 float64 二维数组），键按 64 位位模式比较。
每个匹配输出一行：左表全部列的值，接着右表中不属于 right_keys 的各列的值（按列顺序）。
左表按行顺序输出，同一左行的多个匹配按右表行号升序排列。
left_keys 与 right_keys 长度不同时没有任何匹配。

参数
----------
left_df : pandas.DataFrame
    左表，values 为 float64 二维数组。
right_df : pandas.DataFrame
    右表，values 为 float64 二维数组。
left_keys : list[int]
    左表连接键的列索引。
right_keys : list[int]
    右表连接键的列索引。

返回值
-------
list[list[float]]
    连接结果的行列表。

示例
-------
>>> import pandas as pd
>>> from lumora import fast_inner_join_dataframes
>>> left = pd.DataFrame({"code": [1.0, 2.0], "x": [0.5, 0.7]})
>>> right = pd.DataFrame({"code": [2.0, 1.0], "y": [20.0, 10.0]})
>>> fast_inner_join_dataframes(left, right, [0], [0])
[[1.0, 0.5, 10.0], [2.0, 0.7, 20.0]]
)";
}  // namespace doc

using tables::JoinPlan;
using tables::KeyColumns;
using tables::kNoRow;

// The cells of a float64 table (optionally some of its columns) as new Python floats. Sharing
// one float among the output rows that repeat a cell was measured slower: the shared objects
// are scattered in memory, and touching their reference counts costs more cache misses than
// allocating fresh floats in order.
class FloatCells {
 public:
  FloatCells(MatrixView<const double> table, std::vector<std::ptrdiff_t> columns)
      : table_(table),
        columns_(std::move(columns)),
        missing_(checked(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()))) {}
  explicit FloatCells(MatrixView<const double> table)
      : FloatCells(table, all_columns(table.cols())) {}

  std::size_t rows() const { return static_cast<std::size_t>(table_.rows()); }
  Py_ssize_t width(std::int64_t) const { return static_cast<Py_ssize_t>(columns_.size()); }
  Py_ssize_t missing_width() const { return static_cast<Py_ssize_t>(columns_.size()); }
  PyObject* missing() const { return missing_.get(); }

  // Starts loading a row that will be read soon (rows of a join are read in random order).
  void prefetch(std::int64_t row) const {
    if (!columns_.empty()) __builtin_prefetch(&table_(row, columns_.front()));
  }
  void prefetch_objects(std::int64_t) const {}

  // Stores the row's cells into `list` from position `at` (new references).
  void put(PyObject* list, Py_ssize_t at, std::int64_t row) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      PyObject* cell = PyFloat_FromDouble(table_(row, columns_[c]));
      if (cell == nullptr) throw PythonError{};
      PyList_SET_ITEM(list, at + static_cast<Py_ssize_t>(c), cell);
    }
  }

 private:
  static std::vector<std::ptrdiff_t> all_columns(std::ptrdiff_t cols) {
    std::vector<std::ptrdiff_t> out(static_cast<std::size_t>(cols));
    for (std::ptrdiff_t c = 0; c < cols; ++c) out[static_cast<std::size_t>(c)] = c;
    return out;
  }
  MatrixView<const double> table_;
  std::vector<std::ptrdiff_t> columns_;
  Ref missing_;
};

// The cells of a table of Python objects; rows may differ in length. Cells read from a list of
// lists or from an object array are borrowed from their source (kept alive here) as long as no
// Python code can run and change it; `hold()` takes a strong reference to each cell before any
// such code runs. Cells obtained by indexing are owned from the start.
class ObjectCells {
 public:
  ObjectCells() : offsets_{0} {}
  std::size_t rows() const { return offsets_.size() - 1; }
  Py_ssize_t width(std::int64_t row) const {
    if (uniform_ >= 0) return uniform_;
    const auto r = static_cast<std::size_t>(row);
    return static_cast<Py_ssize_t>(offsets_[r + 1] - offsets_[r]);
  }
  // The column count used for a missing row: a matrix's column count, else the length of the
  // first row (a list without rows has no columns).
  Py_ssize_t missing_width() const {
    if (matrix_columns_ >= 0) return matrix_columns_;
    return rows() == 0 ? 0 : width(0);
  }
  void set_matrix_columns(std::size_t cols) { matrix_columns_ = static_cast<Py_ssize_t>(cols); }
  PyObject* missing() const { return Py_None; }
  PyObject* cell(std::int64_t row, Py_ssize_t c) const {
    return cells_[first(row) + static_cast<std::size_t>(c)];
  }
  void put(PyObject* list, Py_ssize_t at, std::int64_t row) {
    PyObject* const* cells = &cells_[first(row)];
    const Py_ssize_t n = width(row);
    for (Py_ssize_t c = 0; c < n; ++c) {
      Py_INCREF(cells[c]);
      PyList_SET_ITEM(list, at + c, cells[c]);
    }
  }

  // Rows of a join are read in random order: first the row's cell pointers are loaded, a few
  // rows later the objects they point to (whose reference counts are then raised).
  void prefetch(std::int64_t row) const { __builtin_prefetch(&cells_[first(row)]); }
  void prefetch_objects(std::int64_t row) const {
    PyObject* const* cells = &cells_[first(row)];
    const Py_ssize_t n = width(row);
    for (Py_ssize_t c = 0; c < n; ++c) __builtin_prefetch(cells[c], 1);
  }

  void keep_source(Ref source) { source_ = std::move(source); }
  void add(PyObject* borrowed) { cells_.push_back(borrowed); }
  void add_new(Ref owned) {
    cells_.push_back(owned.get());
    owned_.push_back(std::move(owned));
  }
  void end_row() {
    const std::size_t n = cells_.size() - offsets_.back();
    if (rows() == 0) {
      uniform_ = static_cast<Py_ssize_t>(n);
    } else if (uniform_ != static_cast<Py_ssize_t>(n)) {
      uniform_ = -1;
    }
    offsets_.push_back(cells_.size());
  }
  void reserve(std::size_t rows, std::size_t cells) {
    offsets_.reserve(rows + 1);
    cells_.reserve(cells);
  }
  // Takes a strong reference to every borrowed cell.
  void hold() {
    if (owned_.size() == cells_.size()) return;
    owned_.clear();
    owned_.reserve(cells_.size());
    for (PyObject* cell : cells_) owned_.push_back(Ref::borrow(cell));
  }

 private:
  std::size_t first(std::int64_t row) const {
    const auto r = static_cast<std::size_t>(row);
    return uniform_ >= 0 ? r * static_cast<std::size_t>(uniform_) : offsets_[r];
  }
  std::vector<PyObject*> cells_;
  std::vector<std::size_t> offsets_;
  Py_ssize_t uniform_ = 0;  // the common row length, or -1 when rows differ
  Py_ssize_t matrix_columns_ = -1;
  std::vector<Ref> owned_;
  Ref source_;
};

// Pauses the cyclic garbage collector while a result of many new lists is built. The lists
// cannot be part of a cycle yet, and a collection every few hundred allocations would traverse
// the growing result again and again (several times the cost of building it).
class GcPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
#else
  // Before 3.10 there is no C call for it; the build just runs with the collector.
  GcPause() = default;
#endif
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  [[maybe_unused]] bool was_enabled_ = false;
};

// A list of row numbers, None for a missing row.
Ref index_list(const std::vector<std::int64_t>& rows) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t t = 0; t < rows.size(); ++t) {
    PyObject* item;
    if (rows[t] == kNoRow) {
      item = Py_None;
      Py_INCREF(item);
    } else {
      item = PyLong_FromLongLong(rows[t]);
      if (item == nullptr) throw PythonError{};
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(t), item);
  }
  return list;
}

// The output rows of a join plan: the first table's cells (or its missing cells), then the
// second table's.
template <class First, class Second>
Ref join_rows_list(const JoinPlan& plan, First& first, Second& second) {
  const std::size_t n = plan.first.size();
  Ref rows = checked(PyList_New(static_cast<Py_ssize_t>(n)));
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kObjectsAhead = 8;
  for (std::size_t t = 0; t < n; ++t) {
    if (t + kAhead < n) {
      if (plan.first[t + kAhead] != kNoRow) first.prefetch(plan.first[t + kAhead]);
      if (plan.second[t + kAhead] != kNoRow) second.prefetch(plan.second[t + kAhead]);
    }
    if (t + kObjectsAhead < n) {
      if (plan.first[t + kObjectsAhead] != kNoRow)
        first.prefetch_objects(plan.first[t + kObjectsAhead]);
      if (plan.second[t + kObjectsAhead] != kNoRow) {
        second.prefetch_objects(plan.second[t + kObjectsAhead]);
      }
    }
    const std::int64_t a = plan.first[t];
    const std::int64_t b = plan.second[t];
    const Py_ssize_t wa = a == kNoRow ? first.missing_width() : first.width(a);
    const Py_ssize_t wb = b == kNoRow ? second.missing_width() : second.width(b);
    PyObject* row = PyList_New(wa + wb);
    if (row == nullptr) throw PythonError{};
    PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(t), row);
    if (a == kNoRow) {
      for (Py_ssize_t c = 0; c < wa; ++c) {
        Py_INCREF(first.missing());
        PyList_SET_ITEM(row, c, first.missing());
      }
    } else {
      first.put(row, 0, a);
    }
    if (b == kNoRow) {
      for (Py_ssize_t c = 0; c < wb; ++c) {
        Py_INCREF(second.missing());
        PyList_SET_ITEM(row, wa + c, second.missing());
      }
    } else {
      second.put(row, wa, b);
    }
  }
  return rows;
}

template <class First, class Second>
Ref merge_result(const JoinPlan& plan, First& first, Second& second) {
  GcPause pause;
  Ref rows = join_rows_list(plan, first, second);
  Ref first_rows = index_list(plan.first);
  Ref second_rows = index_list(plan.second);
  return as_tuple(as_tuple(std::move(first_rows), std::move(second_rows)), std::move(rows));
}

// --- tables of Python objects --------------------------------------------------------------

// The attribute, or an empty Ref when the object has none (other failures propagate).
Ref optional_attribute(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value != nullptr) return Ref(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
  PyErr_Clear();
  return Ref();
}

// The (rows, columns) of a `shape` attribute: a tuple of two non-negative ints.
std::pair<std::size_t, std::size_t> matrix_shape(PyObject* shape, const char* param) {
  try {
    if (!PyTuple_Check(shape) || PyTuple_GET_SIZE(shape) != 2) {
      raise_wrong_type(shape, "tuple[int, int]");
    }
    const std::size_t rows = USize::convert(PyTuple_GET_ITEM(shape, 0));
    const std::size_t cols = USize::convert(PyTuple_GET_ITEM(shape, 1));
    return {rows, cols};
  } catch (const PythonError&) {
    rethrow_with_argument_prefix(param);
  }
}

// A table argument resolved to where its cells are read from: a DataFrame-like object
// (attributes `values` and `index`) is read through its values; a list must hold only lists (one
// per row); an exact two-dimensional object array is read through its buffer, since it holds the
// very objects that indexing returns (an unset slot reads as None); anything else is read as a
// matrix by indexing with (row, column), at once.
struct TableSource {
  Ref obj;
  enum Kind { kList, kObjectArray, kIndexed } kind = kIndexed;
  std::size_t rows = 0, cols = 0;
  ObjectCells indexed;
};

TableSource resolve_table(PyObject* obj, const char* param) {
  TableSource t;
  t.obj = Ref::borrow(obj);
  if (Ref values = optional_attribute(obj, "values")) {
    if (optional_attribute(obj, "index")) t.obj = std::move(values);
  }
  obj = t.obj.get();
  if (PyList_Check(obj)) {
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(obj); ++r) {
      if (!PyList_Check(PyList_GET_ITEM(obj, r))) throw ValueError("数据必须是二维列表");
    }
    t.kind = TableSource::kList;
    return t;
  }
  Ref shape = optional_attribute(obj, "shape");
  if (!shape) throw ValueError("无法获取数组形状");
  std::tie(t.rows, t.cols) = matrix_shape(shape.get(), param);
  t.indexed.set_matrix_columns(t.cols);
  if (PyArray_CheckExact(obj)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) == 2 && PyArray_TYPE(arr) == NPY_OBJECT &&
        static_cast<std::size_t>(PyArray_DIM(arr, 0)) == t.rows &&
        static_cast<std::size_t>(PyArray_DIM(arr, 1)) == t.cols) {
      t.kind = TableSource::kObjectArray;
      return t;
    }
  }
  ObjectCells& table = t.indexed;
  table.reserve(t.rows, t.rows * t.cols);
  for (std::size_t r = 0; r < t.rows; ++r) {
    for (std::size_t c = 0; c < t.cols; ++c) {
      Ref at =
          checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(c)));
      table.add_new(checked(PyObject_GetItem(obj, at.get())));
    }
    table.end_row();
  }
  return t;
}

// The cells of a resolved table. A list or object array is read without running Python code, so
// its cells are borrowed (see ObjectCells).
ObjectCells read_cells(TableSource& t) {
  if (t.kind == TableSource::kIndexed) return std::move(t.indexed);
  ObjectCells table;
  PyObject* obj = t.obj.get();
  if (t.kind == TableSource::kList) {
    const Py_ssize_t rows = PyList_GET_SIZE(obj);
    table.reserve(static_cast<std::size_t>(rows), 0);
    for (Py_ssize_t r = 0; r < rows; ++r) {
      // Checked again: reading the other table may have run Python code.
      PyObject* row = PyList_GET_ITEM(obj, r);
      if (!PyList_Check(row)) throw ValueError("数据必须是二维列表");
      PyObject** items = reinterpret_cast<PyListObject*>(row)->ob_item;
      for (Py_ssize_t c = 0; c < PyList_GET_SIZE(row); ++c) table.add(items[c]);
      table.end_row();
    }
  } else {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const std::size_t rows = t.rows, cols = t.cols;
    table.set_matrix_columns(cols);
    table.reserve(rows, rows * cols);
    const char* data = static_cast<const char*>(PyArray_DATA(arr));
    const npy_intp s0 = PyArray_STRIDE(arr, 0), s1 = PyArray_STRIDE(arr, 1);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        PyObject* item;
        std::memcpy(&item, data + static_cast<npy_intp>(r) * s0 + static_cast<npy_intp>(c) * s1,
                    sizeof item);
        table.add(item != nullptr ? item : Py_None);
      }
      table.end_row();
    }
  }
  table.keep_source(std::move(t.obj));
  return table;
}

// Kinds of normalised key values; a key value is the pair (kind, 64-bit payload).
enum KeyKind : std::uint64_t { kStringKey = 1, kFloatKey = 2, kIntKey = 3, kTimestampKey = 4 };

// Clears a failed conversion so that the next rule can be tried; an interruption (an exception
// that is not an Exception) still propagates.
void clear_conversion_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
  PyErr_Clear();
}

std::string type_qualname(PyObject* obj) {
  Ref name =
      checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  Py_ssize_t size = 0;
  const char* text =
      PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

void text_key(PyObject* str, tables::StringIds& ids, std::uint64_t* out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) throw PythonError{};
  const std::string_view bytes(text, static_cast<std::size_t>(size));
  out[0] = kStringKey;
  if (PyUnicode_CheckExact(str)) {
    // A str keeps its hash once computed, so a text met again is not hashed again.
    const Py_hash_t hash = PyObject_Hash(str);
    if (hash == -1) throw PythonError{};
    out[1] = ids.id(bytes, static_cast<std::uint64_t>(hash));
  } else {
    out[1] = ids.id(bytes);
  }
}

void str_key(PyObject* obj, tables::StringIds& ids, std::uint64_t* out) {
  Ref text = checked(PyObject_Str(obj));
  text_key(text.get(), ids, out);
}

// The normalised key value of one cell: the first rule that applies.
void cell_key(PyObject* cell, tables::StringIds& ids, std::uint64_t* out) {
  if (PyUnicode_Check(cell)) return text_key(cell, ids, out);
  const double d = PyFloat_AsDouble(cell);
  if (!(d == -1.0 && PyErr_Occurred())) {
    out[0] = kFloatKey;
    out[1] = std::bit_cast<std::uint64_t>(d);
    return;
  }
  clear_conversion_error();
  if (PyObject* index = PyNumber_Index(cell)) {
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (!(v == -1 && PyErr_Occurred())) {
      out[0] = kIntKey;
      out[1] = static_cast<std::uint64_t>(v);
      return;
    }
  }
  clear_conversion_error();
  const std::string name = type_qualname(cell);
  if (name == "Timestamp") {
    Ref value = optional_attribute(cell, "value");
    if (value && PyLong_Check(value.get())) {
      const long long ns = PyLong_AsLongLong(value.get());
      if (ns == -1 && PyErr_Occurred()) throw PythonError{};
      out[0] = kTimestampKey;
      out[1] = static_cast<std::uint64_t>(ns);
      return;
    }
    return str_key(cell, ids, out);
  }
  if (name.find("date") != std::string::npos || name.find("time") != std::string::npos) {
    return str_key(cell, ids, out);
  }
  throw TypeError("不支持的键类型: " + name + " (尝试转换为字符串或时间戳失败)");
}

// Two key words per key column for every row.
std::vector<std::uint64_t> mixed_key_words(const ObjectCells& table, const KeyColumns& keys,
                                           tables::StringIds& ids, const char* short_row) {
  const std::size_t width = 2 * keys.size();
  std::vector<std::uint64_t> words(table.rows() * width);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    for (std::size_t t = 0; t < keys.size(); ++t) {
      if (static_cast<Py_ssize_t>(keys[t]) >= table.width(row)) throw ValueError(short_row);
      cell_key(table.cell(row, static_cast<Py_ssize_t>(keys[t])), ids, &words[r * width + 2 * t]);
    }
  }
  return words;
}

// Whether the key value of a cell is found without running Python code (a str, a float or a
// subclass of it, an int or a bool).
bool plain_key_cell(PyObject* cell) {
  return PyUnicode_Check(cell) || PyFloat_Check(cell) || PyLong_CheckExact(cell) ||
         PyBool_Check(cell);
}

bool plain_key_cells(const ObjectCells& table, const KeyColumns& keys) {
  for (std::size_t r = 0; r < table.rows(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    for (const auto k : keys) {
      if (static_cast<Py_ssize_t>(k) < table.width(row) &&
          !plain_key_cell(table.cell(row, static_cast<Py_ssize_t>(k)))) {
        return false;
      }
    }
  }
  return true;
}

// A DataFrame argument read through its `values`, which must be a 2-D float64 array.
struct FrameValues {
  using Native = MatrixView<const double>;
  static Native convert(PyObject* obj) {
    Ref values = checked(PyObject_GetAttrString(obj, "values"));
    return F64Mat::convert(CallScope::keep(std::move(values)));
  }
};

}  // namespace

constexpr const char* kMergeResult =
    "tuple[tuple[list[int | None], list[int | None]], list[list[float]]]";
constexpr const char* kMixedMergeResult =
    "tuple[tuple[list[int | None], list[int | None]], list[list[Any]]]";

const Function fast_merge = define(
    "fast_merge", doc::kFastMerge, returns(kMergeResult),
    [](MatrixView<const double> left, MatrixView<const double> right, const KeyColumns& left_keys,
       const KeyColumns& right_keys, const std::string& how) -> Ref {
      const JoinPlan plan =
          without_gil([&] { return tables::merge_plan(left, right, left_keys, right_keys, how); });
      const bool right_first = how == "right";
      FloatCells first(right_first ? right : left);
      FloatCells second(right_first ? left : right);
      return merge_result(plan, first, second);
    },
    required<F64Mat>("left_data"), required<F64Mat>("right_data"),
    required<SeqOf<Count>>("left_keys"), required<SeqOf<Count>>("right_keys"),
    optional<Str>("how", "inner"));

const Function fast_merge_mixed = define(
    "fast_merge_mixed", doc::kFastMergeMixed, returns(kMixedMergeResult),
    [](PyObject* left_data, PyObject* right_data, const KeyColumns& left_keys,
       const KeyColumns& right_keys, const std::string& how) -> Ref {
      tables::check_key_counts(left_keys, right_keys);
      TableSource left_source = resolve_table(left_data, "left_data");
      TableSource right_source = resolve_table(right_data, "right_data");
      ObjectCells left = read_cells(left_source);
      ObjectCells right = read_cells(right_source);
      auto columns = [](const ObjectCells& t) {
        return t.rows() == 0 ? std::nullopt
                             : std::optional<std::size_t>(static_cast<std::size_t>(t.width(0)));
      };
      tables::check_key_columns(left_keys, columns(left), right_keys, columns(right));
      const tables::JoinKind kind = tables::parse_join_kind(how);
      // Borrowed cells stay valid while no Python code runs: the key values of other objects
      // (and the collector before Python 3.10, which cannot be paused from C) may run some, and
      // so may other threads while the interpreter lock is released.
      if (PY_VERSION_HEX < 0x030A0000 || !plain_key_cells(left, left_keys) ||
          !plain_key_cells(right, right_keys)) {
        left.hold();
        right.hold();
      }
      tables::StringIds ids;
      const std::vector<std::uint64_t> lw =
          mixed_key_words(left, left_keys, ids, "左表连接键索引超出范围");
      const std::vector<std::uint64_t> rw =
          mixed_key_words(right, right_keys, ids, "右表连接键索引超出范围");
      // The lock is kept: another thread could otherwise change the tables whose cells are
      // borrowed.
      const JoinPlan plan =
          tables::join_rows(tables::KeyRows{lw.data(), left.rows(), 2 * left_keys.size()},
                            tables::KeyRows{rw.data(), right.rows(), 2 * right_keys.size()}, kind);
      if (kind == tables::JoinKind::kRight) return merge_result(plan, right, left);
      return merge_result(plan, left, right);
    },
    required<Object>("left_data"), required<Object>("right_data"),
    required<SeqOf<Count>>("left_keys"), required<SeqOf<Count>>("right_keys"),
    optional<Str>("how", "inner"));

const Function fast_inner_join_dataframes = define(
    "fast_inner_join_dataframes", doc::kFastInnerJoinDataframes, returns("list[list[float]]"),
    [](MatrixView<const double> left, MatrixView<const double> right, const KeyColumns& left_keys,
       const KeyColumns& right_keys) -> Ref {
      tables::InnerJoin join =
          without_gil([&] { return tables::inner_join_plan(left, right, left_keys, right_keys); });
      FloatCells first(left);
      FloatCells second(right, std::move(join.right_columns));
      GcPause pause;
      return join_rows_list(join.plan, first, second);
    },
    required<FrameValues>("left_df"), required<FrameValues>("right_df"),
    required<SeqOf<Count>>("left_keys"), required<SeqOf<Count>>("right_keys"));

}  // namespace lumora::bindings
