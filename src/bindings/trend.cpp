// Bindings of the series utilities.
#include "kernels/series/trend.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
constexpr const char* kTrend =
    R"(计算序列与自然数序列 1, 2, ..., n 的皮尔逊相关系数，衡量序列的趋势。

NaN 与 ±inf 被跳过，但仍占用其位置；有效值少于 2 个或方差为 0 时返回 0.0。

参数
----------
arr : list 或 array_like
    输入序列。列表元素须为数值（float 或 int），其他输入先由 numpy 转为 float64。

返回值
-------
float
    趋势系数，取值范围 [-1, 1]。

示例
-------
>>> from lumora import trend
>>> round(trend([1, 2, 3, 4]), 12)
1.0
>>> round(trend([1.0, float("nan"), 3.0, 4.0]), 12)
1.0
)";

constexpr const char* kTrendFast = R"(trend 的单遍快速版本，只接受 float64 数组，不过滤 NaN 或 inf。

以原始和 Σx、Σx²、Σi·x 一次遍历算出相关系数；数组中有 NaN 或 inf 时结果为 NaN。
数值远大于其波动时结果可能与 trend 有舍入以外的差异。

参数
----------
arr : numpy.ndarray
    一维 float64 数组（可为任意步长的视图）。

返回值
-------
float
    趋势系数；长度为 0 或 1 时为 0.0。

示例
-------
>>> import numpy as np
>>> from lumora import trend_fast
>>> round(trend_fast(np.arange(1.0, 5.0)), 12)
1.0
)";

constexpr const char* kTrend2d = R"(对矩阵的每一行或每一列计算 trend 趋势系数。

参数
----------
arr : numpy.ndarray
    二维 float64 数组。
axis : int
    0 表示逐列计算，1 表示逐行计算；其他值引发 ValueError。

返回值
-------
list of float
    每列（axis=0）或每行（axis=1）一个趋势系数。

示例
-------
>>> import numpy as np
>>> from lumora import trend_2d
>>> values = trend_2d(np.array([[1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]]), 1)
>>> [round(v, 12) for v in values]
[1.0, -1.0]
)";
}  // namespace doc

[[noreturn]] void raise_not_numeric() {
  PyErr_SetString(PyExc_TypeError, "List elements must be numeric (float or int)");
  throw PythonError{};
}

// A list is converted item by item: float conversion first, then a 64-bit integer via __index__.
// The conversions run Python code that may shrink the list, so the size is re-read on every step
// and each item is held by a reference of our own while it is converted.
std::vector<double> list_values(PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const Ref held = Ref::borrow(PyList_GET_ITEM(list, i));
    PyObject* item = held.get();
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      Ref index(PyNumber_Index(item));
      if (!index) {
        PyErr_Clear();
        raise_not_numeric();
      }
      long long as_int = PyLong_AsLongLong(index.get());
      if (as_int == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_not_numeric();
      }
      v = static_cast<double>(as_int);
    }
    out.push_back(v);
  }
  return out;
}

// Anything else goes through numpy.asarray(arr).astype("float64") and is read as a sequence;
// NumPy's own exceptions reach the caller unchanged.
double trend_of_numpy_values(PyObject* arr) {
  Ref numpy = checked(PyImport_ImportModule("numpy"));
  Ref asarray = checked(PyObject_GetAttrString(numpy.get(), "asarray"));
  Ref as_array = checked(PyObject_CallOneArg(asarray.get(), arr));
  Ref astype = checked(PyObject_GetAttrString(as_array.get(), "astype"));
  Ref dtype = checked(PyUnicode_FromString("float64"));
  Ref floats = checked(PyObject_CallOneArg(astype.get(), dtype.get()));
  PyObject* f = floats.get();
  if (PyArray_Check(f) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(f)) == 1 &&
      PyArray_TYPE(reinterpret_cast<PyArrayObject*>(f)) == NPY_DOUBLE) {
    const VectorView<const double> view = F64Vec::convert(f);  // the same values, read in place
    return without_gil([&] { return series::trend(view); });
  }
  const std::vector<double> values = FloatSeq::convert(f);
  return without_gil([&] { return series::trend(VectorView<const double>(values)); });
}

}  // namespace

const Function trend = define(
    "trend", doc::kTrend,
    [](PyObject* arr) {
      if (PyList_Check(arr)) {
        const std::vector<double> values = list_values(arr);
        return without_gil([&] { return series::trend(VectorView<const double>(values)); });
      }
      return trend_of_numpy_values(arr);
    },
    required<Object>("arr").typed("Sequence[float] | NDArray[Any]"));

const Function trend_fast = bind<&series::trend_fast>("trend_fast", doc::kTrendFast,
                                                      required<F64Vec>("arr"));

const Function trend_2d = bind<&series::trend_2d, as_list>(
    "trend_2d", doc::kTrend2d, required<F64Mat>("arr"), required<Int32>("axis"));

}  // namespace lumora::bindings
