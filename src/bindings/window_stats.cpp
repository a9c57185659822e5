// Bindings of the forward time-window statistics.
#include "kernels/series/window_stats.hpp"

#include <cstring>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Tracing the example: row 0 with window 2.0 covers times 0, 1 and 2, so its mean is (1+2+3)/3 =
// 2. Row 3 covers only times 3 and 4, giving 4.5. The last row sees only itself.
constexpr const char* kRollingWindowStat = R"(对每一行，统计其后时间窗口内各行数值的某项指标。

第 i 行的窗口从第 i 行起向后扫描，包含所有满足 times[j] - times[i] <= window 的行
（"skew" 使用 times[j] <= times[i] + window），遇到第一个超出窗口的行即停止，
因此 times 须按升序排列。include_current 为 False 时窗口不含第 i 行本身
（"rank" 与 "trend_oneton" 始终包含第 i 行）。窗口为空时 "sum" 与 "count" 为 0，
其余统计量为 NaN。
"mean"、"sum"、"std"、"skew"、"trend_time" 中，NaN 与 ±inf 只影响包含它们的窗口。

参数
----------
times : array_like
    时间序列（升序），与 window 使用同一单位。
values : array_like
    与 times 等长的数值序列。
window : float
    向后看的时间窗口长度。
stat_type : str
    统计量名称，可选 "mean"、"sum"、"max"、"min"、"last"、"std"、"median"、
    "count"、"rank"、"skew"、"trend_time"、"trend_oneton"。
include_current : bool
    窗口是否包含当前行。

返回值
-------
numpy.ndarray
    与 times 等长的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import rolling_window_stat
>>> times = np.array([0.0, 1.0, 2.0, 3.0, 4.0])
>>> values = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
>>> rolling_window_stat(times, values, 2.0, "mean", True)
array([2. , 3. , 4. , 4.5, 5. ])
)";

// Tracing the example: row 0 (price 1.0) is not a peak because row 1 has 3.0. Rows 1 to 3 are
// peaks because no later price exceeds theirs. Row 4 is the last row, so it is always a peak.
constexpr const char* kFindLocalPeaks = R"(标记在其后时间窗口内价格未被超过的行（局部高点）。

对每一行 i，向后检查时间差不超过 window 秒的各行：若其中有价格高于 prices[i]
（或比较涉及 NaN），该行不是高点；否则是高点。相等的价格不影响高点，最后一行总是高点。

参数
----------
times : numpy.ndarray
    一维 float64 数组，时间戳（纳秒），升序。
prices : numpy.ndarray
    一维 float64 数组，与 times 等长的价格。
window : float
    时间窗口长度（秒）。

返回值
-------
numpy.ndarray
    与 times 等长的 bool 数组，True 表示该行是窗口内的局部高点。

示例
-------
>>> import numpy as np
>>> from lumora import find_local_peaks_within_window
>>> times = np.arange(5, dtype=np.float64) * 1e9
>>> prices = np.array([1.0, 3.0, 2.0, 1.5, 1.0])
>>> find_local_peaks_within_window(times, prices, 10.0)
array([False,  True,  True,  True,  True])
)";
}  // namespace doc

// A new one-dimensional NumPy bool array holding the flags.
Ref bool_array(const std::vector<std::uint8_t>& flags) {
  // The shape must be npy_intp, NumPy's index type, so the vector size is cast rather than passed
  // as size_t.
  npy_intp dims[1] = {static_cast<npy_intp>(flags.size())};
  Ref array = checked(PyArray_SimpleNew(1, dims, NPY_BOOL));
  // An empty vector may have a null data pointer, and memcpy from null is undefined even for zero
  // bytes. Each flag byte becomes one bool element as is, so flags are expected to be 0 or 1.
  if (!flags.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), flags.data(),
                flags.size());
  }
  return array;
}

}  // namespace

const Function rolling_window_stat = define(
    "rolling_window_stat", doc::kRollingWindowStat,
    [](const FloatSeqView::Native& times, const FloatSeqView::Native& values, double window,
       const std::string& stat_type, bool include_current) {
      // The kernel runs without the GIL. Each view points either into an array the caller's
      // argument keeps alive or into the Native's owned vector. Both Natives are taken by
      // reference and outlive this call.
      return without_gil([&] {
        const series::WindowStat stat = series::parse_window_stat(stat_type);
        return series::rolling_window_stat(times.view, values.view, window, stat, include_current);
      });
    },
    required<FloatSeqView>("times"), required<FloatSeqView>("values"), required<Float>("window"),
    required<Str>("stat_type"), required<Bool>("include_current"));

const Function find_local_peaks_within_window = define(
    "find_local_peaks_within_window", doc::kFindLocalPeaks, returns("NDArray[np.bool_]"),
    [](VectorView<const double> times, VectorView<const double> prices, double window) {
      // The kernel result is produced with the GIL released. The NumPy bool array is built only
      // after without_gil returns, because creating Python objects needs the GIL.
      return bool_array(
          without_gil([&] { return series::find_local_peaks_within_window(times, prices, window); }));
    },
    required<F64Vec>("times"), required<F64Vec>("prices"), required<Float>("window"));

}  // namespace lumora::bindings
