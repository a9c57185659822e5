// Binding of the trade peak analysis.
#include "kernels/tradeflow/trade_peaks.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// In the docstring example n = 4 and the volumes sorted descending are 900, 500, 300, 100;
// top_tier1 0.25 picks index 1 (500) and top_tier2 0.75 picks index 3 (100). Only row 1 (900) is a
// peak, because row 2's 500 has 900 within 5 s. Its later small peaks are rows 2 and 3, so V =
// [500, 300] and T = [1, 2] s, giving 800/900, 400/900, a count of 2 and a mean interval of 1.5.
constexpr const char* kTradePeakAnalysis =
    R"(识别成交量峰值，并用峰值附近“小峰”的成交量与时间间隔刻画每个峰值。

成交量降序排列后，下标 min(n−1, floor(top_tier1 × n)) 处的值为一级阈值，
下标 min(n−1, floor(top_tier2 × n)) 处的值为二级阈值。成交量不低于一级阈值、且时间距离
不超过 time_window 秒的其他成交中没有成交量严格更大者的行为峰值（成交量相等的多行都是峰值）。
峰值的小峰为时间距离不超过 time_window 秒、成交量不低于二级阈值的成交：with_forth 为 False
时只取时间严格晚于峰值的成交，为 True 时两侧都取（峰值本身也算，距离为 0）；
flag_different 为 True 时只取标志与峰值不同的成交。小峰按行顺序排列，记其成交量序列为 V、
与峰值的时间距离（秒）序列为 T。

每个峰值一行 16 个特征：小峰成交量总和与峰值成交量之比、小峰平均成交量与峰值成交量之比、
小峰个数、时间间隔均值、V 与 T 的相关系数、V 与 T 的 DTW 距离（小峰超过 100 个时改用欧氏距离），
以及 V 和 T 各自的变异系数、偏度、峰度、趋势（与位置序号的相关系数）和一阶自相关系数。
没有小峰的峰值整行为 0。成交量为 NaN 的行既不是峰值也不是小峰。

参数
----------
exchtime : numpy.ndarray
    一维 int64 数组，成交时间（纳秒）。按时间升序排列时计算最快。
volume : numpy.ndarray
    一维 float64 数组，成交量，长度与 exchtime 相同。
flag : numpy.ndarray
    一维 int32 数组，买卖标志，长度与 exchtime 相同。
top_tier1 : float
    峰值的成交量分位比例（0.01 表示成交量最大的 1%）。
top_tier2 : float
    小峰的成交量分位比例。
time_window : float
    时间窗口（秒）。
flag_different : bool
    是否只取标志与峰值不同的小峰。
with_forth : bool
    是否同时取峰值之前的小峰。

返回值
-------
tuple
    (numpy.ndarray, list of str)：形状为 (峰值个数, 16) 的 float64 数组（峰值按行顺序排列），
    以及 16 个特征名称。

示例
-------
>>> import numpy as np
>>> from lumora import trade_peak_analysis
>>> exchtime = np.array([0, 1, 2, 3], dtype=np.int64) * 10**9
>>> volume = np.array([100.0, 900.0, 500.0, 300.0])
>>> flag = np.array([66, 66, 83, 83], dtype=np.int32)
>>> features, names = trade_peak_analysis(exchtime, volume, flag, 0.25, 0.75, 5.0, False, False)
>>> features[:, :4]
array([[0.88888889, 0.44444444, 2.        , 1.5       ]])
>>> names[2]
'小峰个数'
)";
}  // namespace doc

}  // namespace

const Function trade_peak_analysis = define(
    "trade_peak_analysis", doc::kTradePeakAnalysis,
    returns("tuple[NDArray[np.float64], list[str]]"),
    [](VectorView<const std::int64_t> exchtime, VectorView<const double> volume,
       VectorView<const std::int32_t> flag, double top_tier1, double top_tier2, double time_window,
       bool flag_different, bool with_forth) {
      // The kernel builds the peaks-by-16 matrix with the interpreter lock released, reading the
      // three array views during that time.
      OwnedMatrix features = without_gil([&] {
        return tradeflow::trade_peak_analysis(exchtime, volume, flag, top_tier1, top_tier2,
                                              time_window, flag_different, with_forth);
      });
      // The matrix is moved into the result tuple and paired with the feature names converted to a
      // Python list.
      return as_tuple(std::move(features), as_list(tradeflow::kPeakFeatureNames));
    },
    required<I64Vec>("exchtime"), required<F64Vec>("volume"), required<I32Vec>("flag"),
    required<Float>("top_tier1"), required<Float>("top_tier2"), required<Float>("time_window"),
    required<Bool>("flag_different"), required<Bool>("with_forth"));

}  // namespace lumora::bindings
