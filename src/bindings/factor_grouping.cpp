// Bindings of the per-date factor grouping and correlations.
#include "kernels/tables/factor_grouping.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// Traced with the rules stated here: on 20240101 the four values give n = 4, so per = round(4 / 2)
// = 2. Sorted as 0.1, 0.2, 0.3, 0.5, the first two take group 1 and the rest group 2. On 20240102
// the NaN is left out, so n = 1 and per = max(1, round(0.5)) = 1; 1.0 takes group 1 and the NaN
// gets 0.
constexpr const char* kFactorGrouping = R"(按日期对因子值分组，为每个观测值分配组号。

长格式数据（每行一个观测）中，同一日期的观测按因子值升序稳定排序，
每组容量 per = max(1, round(n / groups_num))（n 为该日期非 NaN 观测数，0.5 向远离零方向取整），
排序后依次分配组号 1, 2, …, groups_num，每组 per 个；剩余观测均归入 groups_num 组。
因子为 NaN 的观测组号为 0；groups_num 为 0 时所有组号为 0。各日期在线程池上并行计算。

参数
----------
dates : numpy.ndarray
    一维 int64 数组，每个观测的日期。
factors : numpy.ndarray
    一维 float64 数组，与 dates 等长的因子值。
groups_num : int, 默认 10
    分组数量，非负整数。

返回值
-------
numpy.ndarray
    与 dates 等长的 int32 数组，每个观测的组号（1 到 groups_num，或 0）。

示例
-------
>>> import numpy as np
>>> from lumora import factor_grouping
>>> dates = np.array([20240101] * 4 + [20240102] * 2, dtype=np.int64)
>>> factors = np.array([0.5, 0.1, 0.3, 0.2, 1.0, np.nan])
>>> factor_grouping(dates, factors, 2)
array([2, 1, 2, 1, 1, 0], dtype=int32)
)";

// The example's full value for date 1 follows from the ranks: ret ranks 1 to 5 against fac ranks
// 1, 2, 3, 5, 4 differ by 0, 0, 0, -1, 1, so rho = 1 - 6 · 2 / (5 · 24) = 0.9. Date 2 has its two
// values in reversed order, which gives -1.
constexpr const char* kFactorCorrelationByDate =
    R"(按日期计算收益率与因子值的秩相关系数（Spearman）。

对每个日期，仅使用 ret 与 fac 均非 NaN 的观测，计算：
全部观测的秩相关系数；因子值低于当日因子中位数的观测的秩相关系数；
因子值高于当日因子中位数的观测的秩相关系数（等于中位数的观测不计入两半）。
秩使用平均排名处理并列值；观测数少于 2 或某一变量为常数时结果为 NaN。
没有有效观测的日期不出现在结果中。

参数
----------
dates : numpy.ndarray
    一维 int64 数组，每个观测的日期。
ret : numpy.ndarray
    一维 float64 数组，收益率。
fac : numpy.ndarray
    一维 float64 数组，因子值。

返回值
-------
tuple
    (unique_dates, full_corr, low_corr, high_corr)：升序排列的 int64 日期数组，
    以及三个等长的 float64 数组，分别为全部、低于中位数、高于中位数观测的秩相关系数。

示例
-------
>>> import numpy as np
>>> from lumora import factor_correlation_by_date
>>> dates = np.array([1, 1, 1, 1, 1, 2, 2], dtype=np.int64)
>>> ret = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.1, 0.2])
>>> fac = np.array([1.0, 2.0, 3.0, 5.0, 4.0, 2.0, 1.0])
>>> unique_dates, full, low, high = factor_correlation_by_date(dates, ret, fac)
>>> unique_dates
array([1, 2])
>>> full
array([ 0.9, -1. ])
)";
}  // namespace doc
}  // namespace

// groups_num is the only optional argument, with the default of 10 that kFactorGrouping documents;
// dates and factors must always be passed.
const Function factor_grouping = bind<&tables::factor_grouping>(
    "factor_grouping", doc::kFactorGrouping, required<I64Vec>("dates"), required<F64Vec>("factors"),
    optional<Count>("groups_num", 10));

// All three arrays are required and none has a default, so every call passes dates, ret and fac.
const Function factor_correlation_by_date = bind<&tables::factor_correlation_by_date>(
    "factor_correlation_by_date", doc::kFactorCorrelationByDate, required<I64Vec>("dates"),
    required<F64Vec>("ret"), required<F64Vec>("fac"));

}  // namespace lumora::bindings
