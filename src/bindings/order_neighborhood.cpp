// Binding of the order neighbourhood analysis.
#include "bindings/labelled.hpp"
#include "frame/registry.hpp"
#include "kernels/tradeflow/neighborhood.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Registers tradeflow::order_neighborhood_analysis as a Python function and converts the kernel's
// result with as_labelled, so callers receive a feature array together with its column names. The
// four trade arrays are required, and the neighbourhood type, ranges and thread count take
// defaults supplied in the binding itself.
constexpr const char* kOrderNeighborhood =
    R"(订单邻域分析：为每个不同的订单计算其订单编号邻域内同向、异向订单的成交量、时间差与相关性特征。

逐笔成交记录中 ask_order、bid_order 非 0 的编号各对应一个订单（先 ask 后 bid，编号第一次出现
的一侧为其方向）。订单成交量为各记录成交量的单精度累加和，时间为其中最晚的 exchtime。订单按
编号升序排列；编号为 k 的订单的邻域为编号落在 [k − r, k + r] 内的其他订单：neighborhood_type
为 "fixed" 时 r = fixed_range，为 "percentage" 时 r = |k × percentage_range / 100| 截断取整
（不足 1 取 1），其他字符串表示没有邻居。成交量比以本订单成交量为分母（本订单成交量不为正
时为 0），时差以秒计；相关系数为 Pearson 相关，邻居少于 2 个或一方恒定时为 0。
num_threads 为 0 或 1 时在调用线程中计算，否则在该数量（至多 4096）的专用线程池中计算，
结果与线程数无关。

参数
----------
ask_order : numpy.ndarray
    一维 int64 数组，每笔成交的卖方订单编号，0 表示没有。
bid_order : numpy.ndarray
    一维 int64 数组，每笔成交的买方订单编号，0 表示没有。
volume : numpy.ndarray
    一维 float64 数组，成交量。
exchtime : numpy.ndarray
    一维 int64 数组，成交时间（纳秒）。
neighborhood_type : str, 默认 "fixed"
    "fixed" 或 "percentage"。
fixed_range : int, 默认 1000
    "fixed" 时的邻域半宽。
percentage_range : float, 默认 10.0
    "percentage" 时的邻域半宽（订单编号的百分比）。
num_threads : int, 默认 8
    线程数。

返回值
-------
tuple
    (numpy.ndarray, list of str)：形状为 (订单数, 18) 的 float64 数组，每行一个订单，按订单
    编号升序；以及 18 个列名：订单编号、订单类型（1 为卖方、0 为买方）、同向/异向/总成交量比、
    同向/异向/总均量比、同向/异向邻居数、同向/异向时差总和与均值、同向/异向时差量相关、
    同向/异向时间量相关。

示例
-------
>>> import numpy as np
>>> from lumora import order_neighborhood_analysis
>>> ask = np.array([101, 102, 0], dtype=np.int64)
>>> bid = np.array([0, 0, 103], dtype=np.int64)
>>> volume = np.array([100.0, 200.0, 300.0])
>>> exchtime = np.array([0, 1_000_000_000, 3_000_000_000], dtype=np.int64)
>>> features, names = order_neighborhood_analysis(ask, bid, volume, exchtime, fixed_range=2)
>>> features[0, [0, 1, 2, 3, 8, 9]]
array([101.,   1.,   2.,   3.,   1.,   1.])
>>> names[2]
'同向成交量比'
)";
}  // namespace doc

}  // namespace

// In the doc example with fixed_range=2, order 101 (ask, type 1) has 102 as a same-side neighbour
// and 103 as an opposite-side one. That gives a same-side volume ratio of 200/100 = 2, an opposite
// ratio of 300/100 = 3, and one neighbour of each kind in columns 8 and 9.
const Function order_neighborhood_analysis =
    bind<&tradeflow::order_neighborhood_analysis, as_labelled>(
        "order_neighborhood_analysis", doc::kOrderNeighborhood, required<I64Vec>("ask_order"),
        required<I64Vec>("bid_order"), required<F64Vec>("volume"), required<I64Vec>("exchtime"),
        optional<Str>("neighborhood_type", "fixed"), optional<Int64>("fixed_range", 1000),
        optional<Float>("percentage_range", 10.0), optional<Count>("num_threads", 8));

}  // namespace lumora::bindings
