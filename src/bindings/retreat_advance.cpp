// Bindings of the retreat-advance analysis (both versions).
#include "kernels/tradeflow/retreat_advance.hpp"

#include <array>
#include <string>
#include <vector>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Exposes two versions of the retreat-advance analysis. The first binds
// tradeflow::analyze_retreat_advance over float64 arrays and uses the binding's default result
// conversion. The second takes plain float sequences and converts its array of column vectors
// through as_tuple_of_lists, which also supplies the return type text. The binding gives no
// default value for any of the Opt arguments of either version.
constexpr const char* kRetreatAdvance =
    R"(分析"以退为进"过程：价格创出局部高点、盘口在该价位挂有异常大的卖单，随后价格突破该高点。

局部高点为第 1 至 n-2 笔成交中，向前、向后第一个价格不同（差的绝对值大于 2.22e-16，NaN
视为相同）的成交价格都严格更低的成交；平顶的每一笔都算。盘口挂单量的大单阈值为全部挂单量
升序排列后的第 ⌊m × volume_percentile / 100⌋ 个（截断到 [0, m-1]）。对每个高点（价格 P、
时间 T），在盘口快照中按顺序寻找第一条满足 |时间 − T| ≤ 1/60、|价格 − P| < P × 0.001 且挂单量
不小于阈值的记录；找到后从下一笔成交起寻找第一笔价格高于 P × 1.001 的成交作为突破，先检查
价格、再检查时间，遇到与 T 的时间差超过 1/15 的成交即放弃。两个时间跨度直接与原始时间值
比较，不做单位换算；time_window_minutes 不改变它们。

参数
----------
trade_times : numpy.ndarray
    一维 float64 数组，逐笔成交时间，按时间升序排列。
trade_prices : numpy.ndarray
    一维 float64 数组，成交价格。
trade_volumes : numpy.ndarray
    一维 float64 数组，成交量。
trade_flags : numpy.ndarray
    一维 float64 数组，买卖标志，大于 0 视为主动买入。
orderbook_times : numpy.ndarray
    一维 float64 数组，盘口快照时间。
orderbook_prices : numpy.ndarray
    一维 float64 数组，盘口价格。
orderbook_volumes : numpy.ndarray
    一维 float64 数组，盘口挂单量，不能为空、不能含 NaN。
volume_percentile : float 或 None, 默认 99.0
    大单阈值所用的百分位。
time_window_minutes : float 或 None, 默认 1.0
    为兼容保留，不影响计算。

返回值
-------
tuple of numpy.ndarray
    六个一维 float64 数组，每个过程一个元素，按高点所在行升序：过程成交量（高点到突破
    之间各笔成交量之和）、大单挂单量（过程时间内首条价格匹配的盘口记录的挂单量，没有为 0）、
    时间窗口成交量（从高点起时间差不超过 1/60 的连续成交的成交量之和）、买入占比、不同价格
    数（价格 × 1000 取整后计数）、最大回撤（(P − 价格) / P 的最大值，不小于 0）。

示例
-------
>>> import numpy as np
>>> from lumora import analyze_retreat_advance
>>> t = np.array([0.0, 0.01, 0.02, 0.03])
>>> p = np.array([10.0, 10.1, 10.0, 10.2])
>>> v = np.array([100.0, 200.0, 300.0, 400.0])
>>> f = np.array([66.0, 83.0, 66.0, 66.0])
>>> out = analyze_retreat_advance(t, p, v, f, np.array([0.01]), np.array([10.1]), np.array([5000.0]))
>>> [float(a[0]) for a in out]
[900.0, 5000.0, 500.0, 1.0, 3.0, 0.009900990099009866]
)";

constexpr const char* kRetreatAdvanceV2 =
    R"(analyze_retreat_advance 的第二版：时间以纳秒计，对重复的高点去重，突破阈值可调，并可改为
从局部低点出发寻找向下突破。

局部极值的定义同第一版（find_local_lows=True 时为两侧第一个不同价格都严格更高的低点）。
价格 × 1000 取整相同的极值按时间排序，相邻两个的时间差不超过 dedup_time_seconds 秒时视为
同一簇（链式连接），每簇只保留最早的一个。盘口匹配条件为 |时间 − T| ≤ time_window_minutes
分钟、|价格 − P| < 0.001（低点为 0.0015）且挂单量不小于大单阈值。高点的突破为价格高于
P × (1 + breakthrough_threshold / 100)，低点为低于 P × (1 − breakthrough_threshold / 100)；
与 T 相差超过 4 小时的成交之后不再寻找。trade_flags 截断取整后等于 66 的成交视为买入。

参数
----------
trade_times : sequence of float
    逐笔成交时间（纳秒），按时间升序排列。
trade_prices : sequence of float
    成交价格。
trade_volumes : sequence of float
    成交量。
trade_flags : sequence of float
    买卖标志，66 为买入。
orderbook_times : sequence of float
    盘口快照时间（纳秒）。
orderbook_prices : sequence of float
    盘口价格。
orderbook_volumes : sequence of float
    盘口挂单量，不能为空、不能含 NaN。
volume_percentile : float 或 None, 默认 99.0
    大单阈值所用的百分位。
time_window_minutes : float 或 None, 默认 1.0
    盘口匹配与时间窗口成交量所用的时间窗口（分钟）。
breakthrough_threshold : float 或 None, 默认 0.0
    突破幅度（百分比）。
dedup_time_seconds : float 或 None, 默认 30.0
    去重时间窗口（秒）。
find_local_lows : bool 或 None, 默认 False
    为 True 时从局部低点出发。

返回值
-------
tuple of list of float
    九个列表，每个过程一个元素：过程成交量、最近大单挂单量（价格满足 |价格 − P| < P × 0.001
    的盘口记录中时间最接近 T 的一条的挂单量，没有为 0）、时间窗口成交量、买入占比、不同价格数、
    最大反向幅度（高点为 (P − 价格) / P，低点为 (价格 − P) / P 的最大值，不小于 0）、持续时间
    （秒）、开始时间（纳秒）、极值价格。

示例
-------
>>> from lumora import analyze_retreat_advance_v2
>>> t = [0.0, 1e9, 2e9, 3e9]
>>> p = [10.0, 10.1, 10.0, 10.2]
>>> v = [100.0, 200.0, 300.0, 400.0]
>>> f = [66.0, 83.0, 66.0, 66.0]
>>> out = analyze_retreat_advance_v2(t, p, v, f, [1e9], [10.1], [5000.0])
>>> [x[0] for x in out]
[900.0, 5000.0, 900.0, 0.7777777777777778, 3.0, 0.009900990099009866, 2.0, 1000000000.0, 10.1]
)";
}  // namespace doc

// The second version returns its nine columns as a tuple of lists of floats.
struct AsTupleOfLists {
  // The columns are taken by rvalue so that each vector can be moved into as_list. N is deduced
  // from the kernel's std::array return type.
  template <std::size_t N>
  Ref operator()(std::array<std::vector<double>, N>&& columns) const {
    // The tuple is created with N empty slots and held in a Ref, and checked is applied to it
    // before any slot is filled.
    Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i) {
      // PyTuple_SET_ITEM steals the reference it is given, so release passes the list's ownership
      // to the tuple instead of leaving it with a temporary Ref. SET_ITEM does no bounds or error
      // checking and is meant for filling a newly created tuple such as this one.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                       as_list(std::move(columns[i])).release());
    }
    return tuple;
  }
  template <class Columns>
  static std::string type_text() {
    // For a Columns type with three elements, this builds "tuple[list[float], list[float],
    // list[float]]". The first entry has no leading comma, and each later entry adds ",
    // list[float]".
    std::string text = "tuple[";
    for (std::size_t i = 0; i < std::tuple_size_v<Columns>; ++i) {
      text += i == 0 ? "list[float]" : ", list[float]";
    }
    return text + "]";
  }
};
// A single constexpr instance is what lets the converter be passed to bind as a template argument.
inline constexpr AsTupleOfLists as_tuple_of_lists{};

}  // namespace

// In the doc example, the local high is 10.1 at 0.01. The one orderbook row, 5000 at that time and
// price, is its own threshold and matches, and 10.2 breaks above 10.1 × 1.001. The process volume
// is 200 + 300 + 400 = 900, and the drawdown is (10.1 − 10.0) / 10.1.
const Function analyze_retreat_advance = bind<&tradeflow::analyze_retreat_advance>(
    "analyze_retreat_advance", doc::kRetreatAdvance, required<F64Vec>("trade_times"),
    required<F64Vec>("trade_prices"), required<F64Vec>("trade_volumes"),
    required<F64Vec>("trade_flags"), required<F64Vec>("orderbook_times"),
    required<F64Vec>("orderbook_prices"), required<F64Vec>("orderbook_volumes"),
    optional<Opt<Float>>("volume_percentile"), optional<Opt<Float>>("time_window_minutes"));

// This version returns lists rather than arrays. In its doc example the process runs from the high
// at 1e9 ns to the breakthrough at 3e9 ns, so the duration column is 2.0 seconds and the start
// time is 1e9.
const Function analyze_retreat_advance_v2 =
    bind<&tradeflow::analyze_retreat_advance_v2, as_tuple_of_lists>(
        "analyze_retreat_advance_v2", doc::kRetreatAdvanceV2, required<FloatSeq>("trade_times"),
        required<FloatSeq>("trade_prices"), required<FloatSeq>("trade_volumes"),
        required<FloatSeq>("trade_flags"), required<FloatSeq>("orderbook_times"),
        required<FloatSeq>("orderbook_prices"), required<FloatSeq>("orderbook_volumes"),
        optional<Opt<Float>>("volume_percentile"), optional<Opt<Float>>("time_window_minutes"),
        optional<Opt<Float>>("breakthrough_threshold"), optional<Opt<Float>>("dedup_time_seconds"),
        optional<Opt<Bool>>("find_local_lows"));

}  // namespace lumora::bindings
