// Bindings of the sampled rolling dispersion measures.
#include "kernels/series/rolling_volatility.hpp"

#include <optional>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Exposes three sampled rolling dispersion measures (volatility, coefficient of variation and
// quartile coefficient of variation) through one template, sampled_measure. Each instantiation
// fixes its kernel and its default min_periods at compile time. At run time the instantiations
// differ only in the registered name, the doc text and the name of the values argument.
constexpr const char* kRollingVolatility = R"(计算抽样回看窗口内对数收益率的标准差（滚动波动率）。

位置 i 的窗口为 [i - lookback + 1, i]，从最早一点起每隔 interval 取一个样本，
相邻样本的对数收益率 ln(v[k+1] / v[k]) 的总体标准差即为结果。
i < lookback - 1 或样本数少于 min_periods 时为 NaN；方差不大于 0
或为 NaN（例如样本中有 0、负数或 NaN 价格）时为 0.0。

参数
----------
prices : numpy.ndarray
    一维 float64 价格序列。
lookback : int
    回看窗口长度（非负整数）。
interval : int
    抽样间隔，须不小于 1。
min_periods : int, 可选
    所需最少样本数，默认 2；None 表示默认值，0 视为 1。

返回值
-------
numpy.ndarray
    与 prices 等长的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import rolling_volatility
>>> prices = np.array([1.0, 1.1, 1.0, 1.2, 1.1, 1.3])
>>> vol = rolling_volatility(prices, 5, 2)
)";

constexpr const char* kRollingCv = R"(计算抽样回看窗口内对数收益率的变异系数（标准差 / |均值|）。

窗口与抽样方式同 rolling_volatility。均值的绝对值小于机器精度时为 NaN；
方差不大于 0 或为 NaN 时为 0.0。

参数
----------
values : numpy.ndarray
    一维 float64 序列。
lookback : int
    回看窗口长度（非负整数）。
interval : int
    抽样间隔，须不小于 1。
min_periods : int, 可选
    所需最少样本数，默认 2；None 表示默认值，0 视为 1。

返回值
-------
numpy.ndarray
    与 values 等长的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import rolling_cv
>>> values = np.array([1.0, 1.1, 1.3, 1.2, 1.5, 1.6])
>>> cv = rolling_cv(values, 4, 1)
)";

constexpr const char* kRollingQcv =
    R"(计算抽样回看窗口内对数收益率的四分位变异系数（IQR / |中位数|）。

窗口与抽样方式同 rolling_volatility。收益率排序后取中位数与上下四分位数；
中位数的绝对值小于机器精度、IQR 为负或为 NaN、或窗口只有一个样本时为 NaN。

参数
----------
values : numpy.ndarray
    一维 float64 序列。
lookback : int
    回看窗口长度（非负整数）。
interval : int
    抽样间隔，须不小于 1。
min_periods : int, 可选
    所需最少样本数，默认 3；None 表示默认值，0 视为 1。

返回值
-------
numpy.ndarray
    与 values 等长的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import rolling_qcv
>>> values = np.array([1.0, 1.1, 1.3, 1.2, 1.5, 1.6, 1.4])
>>> qcv = rolling_qcv(values, 6, 1)
)";

}  // namespace doc

}  // namespace

// A missing or None min_periods takes each measure's own default.
template <auto Kernel, std::uint32_t kDefaultMinPeriods>
Function sampled_measure(const char* name, const char* prose, const char* values_name) {
  // define receives a lambda with no captures. Kernel and kDefaultMinPeriods are template
  // parameters, so each measure gets its own lambda with its own default built in.
  return define(
      name, prose,
      [](VectorView<const double> values, std::uint32_t lookback, std::uint32_t interval,
         std::optional<std::uint32_t> min_periods) {
        return without_gil([&] {
          // value_or applies the default only when min_periods is omitted or None. An explicit 0
          // is passed through unchanged, and the doc text says the kernel treats it as 1.
          return Kernel(values, lookback, interval, min_periods.value_or(kDefaultMinPeriods));
        });
      },
      required<F64Vec>(values_name), required<Count>("lookback"), required<Count>("interval"),
      optional<Opt<Count>>("min_periods"));
}

// rolling_volatility names its input "prices", while the other two call it "values". All three
// take lookback and interval as required Count arguments.
const Function rolling_volatility =
    sampled_measure<&series::rolling_volatility, 2>("rolling_volatility", doc::kRollingVolatility,
                                                     "prices");
const Function rolling_cv =
    sampled_measure<&series::rolling_cv, 2>("rolling_cv", doc::kRollingCv, "values");
// rolling_qcv defaults to 3 where the other two default to 2, so calling it with min_periods=None
// asks for at least three sampled points per window.
const Function rolling_qcv =
    sampled_measure<&series::rolling_qcv, 3>("rolling_qcv", doc::kRollingQcv, "values");

}  // namespace lumora::bindings
