// Bindings of the dynamic time warping distances.
#include "kernels/dynamics/dtw.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// The "doc" delimiter on the raw strings is needed because the text contains `)"` (as in the
// timeout message), which would end a plain R"( literal early.
constexpr const char* kDtwDistance = R"doc(计算两个序列之间的动态时间规整（DTW）距离。

两个元素的匹配代价为它们之差的绝对值，结果是最优单调对齐路径上的累计代价（不除以路径长度）。
可选的 Sakoe-Chiba 窗口半径 radius 只允许 |i - j| <= radius 的单元格，窗口外的单元格为无穷大。
元素原样使用（不做标准化，不去除 NaN）；取三个相邻单元格的最小值时忽略 NaN。
任一序列为空时返回 inf，两者都为空时返回 0.0。

参数
----------
s1 : array_like
    第一个序列。
s2 : array_like
    第二个序列。
radius : int, 可选
    Sakoe-Chiba 窗口半径（非负整数），None 表示不限制。
timeout_seconds : float, 可选
    计算时间上限（秒），None 表示不限制；超时抛出 ValueError "DTW距离计算超时(...s)"。

返回值
-------
float
    DTW 距离。

示例
-------
>>> from lumora import dtw_distance
>>> dtw_distance([1.0, 2.0, 3.0], [1.0, 2.0, 2.0, 3.0])
0.0
>>> dtw_distance([0.0, 1.0, 2.0], [0.0, 2.0, 4.0], radius=0)
3.0
)doc";

constexpr const char* kFastDtwDistance = R"doc(使用两行滚动缓冲区计算 DTW 距离，内存为 O(len(s2))。

递推与 dtw_distance 相同，但两行缓冲区在行与行之间不清空：有窗口时，窗口左侧的相邻单元格保留
两行之前算出的值，因此结果可能小于同一半径下的 dtw_distance。radius 大于 0 时，首行与首列以
累计代价作为初值。有窗口而结果为无穷大时，依次以 L//4、L//2、L（L 为较长序列的长度）放宽窗口
重新计算，返回第一个有限的结果。任一序列为空时返回 NaN。

参数
----------
s1 : array_like
    第一个序列（行）。
s2 : array_like
    第二个序列（列）。
radius : int, 可选
    Sakoe-Chiba 窗口半径（非负整数），None 表示不限制。
timeout_seconds : float, 可选
    计算时间上限（秒，所有放宽尝试共用），None 表示不限制；超时抛出 ValueError
    "快速DTW距离计算超时(...s)"。

返回值
-------
float
    DTW 距离。

示例
-------
>>> from lumora import fast_dtw_distance
>>> fast_dtw_distance([1.0, 2.0, 3.0], [1.0, 2.0, 2.0, 3.0])
0.0
>>> fast_dtw_distance([], [1.0])
nan
)doc";

constexpr const char* kSuperDtwDistance = R"doc(带下界剪枝与提前终止的 DTW 距离。

以较短的序列为行、较长的序列为列（长度相同时 s1 为行），在两行滚动缓冲区上计算，因此交换
两个不等长序列结果不变。未给出 radius 时计算全部单元格。给出 early_termination_threshold 时：
若 lower_bound_pruning 为 True 且首元素之差与末元素之差的绝对值之和大于阈值，直接返回 inf；
计算过程中某一行的最小值大于阈值时也立即返回 inf。任一序列为空时返回 0.0。

参数
----------
s1 : array_like
    第一个序列。
s2 : array_like
    第二个序列。
radius : int, 可选
    Sakoe-Chiba 窗口半径（非负整数），None 表示较长序列的长度（计算全部单元格）。
timeout_seconds : float, 可选
    计算时间上限（秒），None 表示不限制；超时抛出 ValueError "超级DTW距离计算超时(...s)"。
lower_bound_pruning : bool
    是否先用首尾元素的下界剪枝，默认 True。
early_termination_threshold : float, 可选
    提前终止阈值，None 表示不使用。

返回值
-------
float
    DTW 距离；被剪枝或提前终止时为 inf。

示例
-------
>>> from lumora import super_dtw_distance
>>> super_dtw_distance([1.0, 2.0, 3.0], [1.0, 2.0, 2.0, 3.0])
0.0
>>> super_dtw_distance([0.0, 1.0], [5.0, 6.0], early_termination_threshold=1.0)
inf
)doc";
}  // namespace doc
}  // namespace

// radius is a Count, so it must be a non-negative integer. None reaches the kernel as an empty
// optional.
const Function dtw_distance = bind<&dynamics::dtw_distance>(
    "dtw_distance", doc::kDtwDistance, required<FloatSeqView>("s1"), required<FloatSeqView>("s2"),
    optional<Opt<Count>>("radius"), optional<Opt<Float>>("timeout_seconds"));

// Same argument list as dtw_distance, bound to the rolling-buffer kernel.
const Function fast_dtw_distance = bind<&dynamics::fast_dtw_distance>(
    "fast_dtw_distance", doc::kFastDtwDistance, required<FloatSeqView>("s1"),
    required<FloatSeqView>("s2"), optional<Opt<Count>>("radius"),
    optional<Opt<Float>>("timeout_seconds"));

// lower_bound_pruning is a plain Bool with a default rather than an optional, so omitting it
// passes true to the kernel.
const Function super_dtw_distance = bind<&dynamics::super_dtw_distance>(
    "super_dtw_distance", doc::kSuperDtwDistance, required<FloatSeqView>("s1"),
    required<FloatSeqView>("s2"), optional<Opt<Count>>("radius"),
    optional<Opt<Float>>("timeout_seconds"), optional<Bool>("lower_bound_pruning", true),
    optional<Opt<Float>>("early_termination_threshold"));

// Has no help text. All four arguments are required, and the three sequences are taken as F64Vec
// arrays rather than FloatSeqView.
const Function rolling_dtw_distance = bind<&dynamics::rolling_dtw_distance>(
    "rolling_dtw_distance", "", required<F64Vec>("son"), required<F64Vec>("dragon"),
    required<F64Vec>("exchtime"), required<Float>("minute_back"));

}  // namespace lumora::bindings
