// Bindings of the row ranking.
#include "kernels/tables/rank.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// Binds tables::rank_axis1 with a float64 matrix and the method, ascending and na_option
// arguments, whose defaults of "average", true and "keep" are set in the binding.
constexpr const char* kRankAxis1 = R"(对二维数组的每一行独立排名，等价于 DataFrame.rank(axis=1)。

每一行的非缺失值按大小排序（稳定排序，相等的值保持列顺序），差值小于 1e-15 的值视为并列。
NaN 视为缺失值，其位置由 na_option 决定。排名从 1 开始，以浮点数返回。

参数
----------
data : numpy.ndarray
    二维 float64 数组，形状 (R, K)，NaN 表示缺失值。
method : str, 默认 "average"
    并列值的排名方式：
    "average"：并列组取平均排名；"min"：取组内最小排名；"max"：取组内最大排名；
    "first"：按列顺序依次排名；"dense"：与 "min" 相同，但组与组之间排名连续、无间隔。
ascending : bool, 默认 True
    True 时最小值排名为 1，False 时最大值排名为 1。
na_option : str, 默认 "keep"
    缺失值的处理方式："keep"：保持 NaN；"top"：排在最前；"bottom"：排在最后。

返回值
-------
numpy.ndarray
    与 data 形状相同的 float64 数组，每个元素为其在所在行中的排名。

示例
-------
>>> import numpy as np
>>> from lumora import rank_axis1
>>> data = np.array([[3.0, 1.0, 4.0, 2.0], [1.0, 2.0, 2.0, np.nan]])
>>> rank_axis1(data)
array([[3. , 1. , 4. , 2. ],
       [1. , 2.5, 2.5, nan]])
>>> rank_axis1(data, method="min", ascending=False, na_option="bottom")
array([[2., 4., 1., 3.],
       [3., 1., 1., 4.]])
)";
}  // namespace doc
}  // namespace

// In the doc example's second row, the two 2.0 values share ranks 2 and 3, so "average" gives each
// 2.5, while the NaN stays NaN under "keep".
const Function rank_axis1 = bind<&tables::rank_axis1>(
    "rank_axis1", doc::kRankAxis1, required<F64Mat>("data"), optional<Str>("method", "average"),
    optional<Bool>("ascending", true), optional<Str>("na_option", "keep"));

}  // namespace lumora::bindings
