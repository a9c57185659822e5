// Bindings of the trade-flow analytics: follow-trade grouping, half-extreme and half-energy
// times, order contamination.
#include "frame/registry.hpp"
#include "kernels/tradeflow/contamination.hpp"
#include "kernels/tradeflow/follow_trades.hpp"
#include "kernels/tradeflow/half_extreme.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Docstring example traced with the 0.1 s window: row 0 at 1.00 s sees rows 1 and 2 with the same
// price and volume and stops at row 3, 0.15 s away, giving 100 + 100 + 100 = 300. Row 1 sees row
// 2, then row 3 at exactly 0.10 s, which is inside the window but has price 11, then stops at row
// 4, giving 200. Row 2 finds no match before leaving the window, so it gets NaN.
constexpr const char* kFollowVolumeSum =
    R"(计算每笔成交之后时间窗口内与其价格、成交量相同的跟随成交的成交量之和。

对第 i 笔成交，向后依次查看时间差不超过 time_window 秒的成交（时间差恰好等于 time_window
的仍在窗口内，遇到第一笔超出窗口的成交即停止）。价格与成交量之差的绝对值小于 1e-10 视为相同，
NaN 与无穷值不与任何值相同。有跟随成交时结果为本笔成交量加上所有跟随成交的成交量，
否则为 NaN；最后一笔恒为 NaN。

filter_ratio > 0 时，在有结果的行中统计各成交量出现的次数，取出现最频繁的
max(1, ceil(filter_ratio × 不同成交量个数)) 个成交量，成交量与其相同的行结果置为 NaN。

参数
----------
times : numpy.ndarray
    一维 float64 数组，成交时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，成交价格，长度不小于 times。
volumes : numpy.ndarray
    一维 float64 数组，成交量，长度不小于 times。
time_window : float, 默认 0.1
    时间窗口（秒）。
check_price : bool, 默认 True
    是否要求价格相同；为 False 时只比较成交量。
filter_ratio : float, 默认 0.0
    过滤最频繁成交量的比例，0 表示不过滤。
timeout_seconds : float 或 None, 默认 None
    计算时间上限（秒），None 表示不限。超时时返回全为 NaN 的列表，不抛出异常。

返回值
-------
list of float
    长度与 times 相同，每行一个成交量之和或 NaN。

示例
-------
>>> import numpy as np
>>> from lumora import find_follow_volume_sum_same_price
>>> times = np.array([1.00, 1.05, 1.08, 1.15, 1.20]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0, 11.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0, 200.0, 100.0])
>>> find_follow_volume_sum_same_price(times, prices, volumes)
[300.0, 200.0, nan, nan, nan]
)";

// Docstring example: row 0 opens group 1 and pulls in rows 1 and 2; row 3 has price 11 and opens
// group 2; row 4 matches row 0's price and volume but lies 0.20 s from row 0, the group's first
// row, so it opens group 3.
constexpr const char* kMarkFollowGroups =
    R"(为每笔成交标记跟随成交组号：一笔成交与其时间窗口内价格、成交量相同的后续成交共用一个组号。

按行顺序，尚未编号的行开启扫描：从该行本身起向后查看，距该行时间不超过 time_window 秒的成交中，
价格与成交量都与该行相同（差的绝对值小于 1e-10）的行获得同一个新组号。组号从 1 开始，
按各组首行的顺序递增；单独的成交自成一组。价格或成交量为 NaN 或无穷的行组号为 0。
组的范围只从组的首行计算。

参数
----------
times : numpy.ndarray
    一维 float64 数组，成交时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，成交价格，长度不小于 times。
volumes : numpy.ndarray
    一维 float64 数组，成交量，长度不小于 times。
time_window : float, 默认 0.1
    时间窗口（秒）。

返回值
-------
list of int
    长度与 times 相同的组号列表。

示例
-------
>>> import numpy as np
>>> from lumora import mark_follow_groups
>>> times = np.array([1.00, 1.05, 1.08, 1.15, 1.20]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0, 11.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0, 200.0, 100.0])
>>> mark_follow_groups(times, prices, volumes)
[1, 1, 1, 2, 3]
)";

// In its example the three rows match in price and volume and fall within the window, but row 1's
// flag 83 differs from 66, so rows 0 and 2 share group 1 and row 1 opens group 2.
constexpr const char* kMarkFollowGroupsWithFlag =
    R"(与 mark_follow_groups 相同，但同组的成交还须具有相同的买卖标志。

参数
----------
times : numpy.ndarray
    一维 float64 数组，成交时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，成交价格，长度不小于 times。
volumes : numpy.ndarray
    一维 float64 数组，成交量，长度不小于 times。
flags : numpy.ndarray
    一维 int64 数组，买卖标志（66 为买，83 为卖），长度不小于 times。
time_window : float, 默认 0.1
    时间窗口（秒）。

返回值
-------
list of int
    长度与 times 相同的组号列表；价格或成交量非有限的行为 0。

示例
-------
>>> import numpy as np
>>> from lumora import mark_follow_groups_with_flag
>>> times = np.array([1.00, 1.05, 1.08]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0])
>>> flags = np.array([66, 83, 66], dtype=np.int64)
>>> mark_follow_groups_with_flag(times, prices, volumes, flags)
[1, 2, 1]
)";

// Docstring example at i = 0: the end row is row 2, the first at least 1.0 s later, so E = |10 −
// 8| / 8 = 0.25; row 1 already reaches |9 − 8| / 8 = 0.125 = E/2, so the result is its 0.5 s
// offset.
constexpr const char* kHalfEnergy =
    R"(计算每个时点之后价格变动达到窗口末端总变动一半所需的时间（半能量时间）。

对第 i 个时点，末端行为之后第一个距其至少 time_window 秒且价格有限的行，能量
E = |p_末端 − p_i| / p_i。在 time_window 秒的窗口内寻找第一个 |p_k − p_i| / p_i ≥ E/2 的行，
结果为其与第 i 个时点的时间差（秒）；找不到时为 time_window。没有末端行、能量不为正，
或方向为 "pos" 而末端下跌（"neg" 而末端上涨）时结果为 0。价格非有限的行为 NaN。

参数
----------
times : numpy.ndarray
    一维 float64 数组，时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，价格，长度不小于 times。
time_window : float, 默认 5.0
    时间窗口（秒）。
direction : str, 默认 "ignore"
    "pos" 只考虑上涨，"neg" 只考虑下跌，其他任意字符串不区分方向。
timeout_seconds : float 或 None, 默认 None
    计算时间上限（秒），None 表示不限。超时时返回全为 NaN 的列表。

返回值
-------
list of float
    每个时点的半能量时间（秒）。

示例
-------
>>> import numpy as np
>>> from lumora import find_half_energy_time
>>> times = np.array([0.0, 0.5, 1.0, 1.5]) * 1e9
>>> prices = np.array([8.0, 9.0, 10.0, 10.0])
>>> find_half_energy_time(times, prices, time_window=1.0)[0]
0.5
)";

// Docstring example at i = 0: the largest rise within 1 s is 10.5 at 0.2 s, a relative 0.05, so
// the target is 0.025; row 1's 0.02 falls short and row 2 reaches it, giving 0.2 s. No row falls,
// so the larger change is the rise.
constexpr const char* kHalfExtreme =
    R"(计算每个时点之后价格首次达到窗口内最大变动一半所需的时间（半极值时间）。

对第 i 个时点，在 time_window 秒的窗口内求最大相对涨幅 up 与最大相对跌幅 down
（相对变化为 (p_j − p_i) / p_i，非有限价格被跳过）。方向 "pos" 以 up/2 为目标寻找首次
上涨达标的行，"neg" 以 down/2 为目标寻找首次下跌达标的行（对应方向无变动时为 NaN）；
其他方向取两者中较大者（相等时取下跌），窗口内无变动时为 time_window。结果为达标行与第 i
个时点的时间差（秒），找不到时为 time_window。价格非有限的行为 NaN。

这是逐行线性搜索的参考实现。

参数
----------
times : numpy.ndarray
    一维 float64 数组，时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，价格，长度不小于 times。
time_window : float, 默认 5.0
    时间窗口（秒）。
direction : str, 默认 "ignore"
    "pos" 只考虑上涨，"neg" 只考虑下跌，其他任意字符串取较大的变动。
timeout_seconds : float 或 None, 默认 None
    计算时间上限（秒），None 表示不限。超时时返回全为 NaN 的列表。

返回值
-------
list of float
    每个时点的半极值时间（秒）。

示例
-------
>>> import numpy as np
>>> from lumora import find_half_extreme_time
>>> times = np.array([1.0, 1.1, 1.2, 1.3]) * 1e9
>>> prices = np.array([10.0, 10.2, 10.5, 10.3])
>>> round(find_half_extreme_time(times, prices, time_window=1.0)[0], 6)
0.2
)";

// The example reuses find_half_extreme_time's inputs and shows the same 0.2 s result.
constexpr const char* kFastHalfExtreme =
    R"(find_half_extreme_time 的快速版本：用二分查找定位达到一半变动的行。

窗口为第 i 行之后、第一个时间差超过 time_window 或为 NaN 的行之前的各行。目标的定义与
find_half_extreme_time 相同；达标行由二分查找确定，价格随时间单调时与参考实现一致，否则
可能给出较晚的达标行。窗口内没有后续行时结果为 time_window（任何方向）；p_i 为 0 时
相对变化一律视为 0。

参数
----------
times : numpy.ndarray
    一维 float64 数组，时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，价格，长度不小于 times。
time_window : float, 默认 5.0
    时间窗口（秒）。
direction : str, 默认 "ignore"
    "pos" 只考虑上涨，"neg" 只考虑下跌，其他任意字符串取较大的变动。
timeout_seconds : float 或 None, 默认 None
    计算时间上限（秒），None 表示不限。超时时返回全为 NaN 的列表。

返回值
-------
list of float
    每个时点的半极值时间（秒）。

示例
-------
>>> import numpy as np
>>> from lumora import fast_find_half_extreme_time
>>> times = np.array([1.0, 1.1, 1.2, 1.3]) * 1e9
>>> prices = np.array([10.0, 10.2, 10.5, 10.3])
>>> round(fast_find_half_extreme_time(times, prices, time_window=1.0)[0], 6)
0.2
)";

// The linear fallback after a failed binary search is the stated difference from
// fast_find_half_extreme_time; both share the same window and target definitions.
constexpr const char* kSuperHalfExtreme =
    R"(find_half_extreme_time 的并行版本：预先计算各行窗口终点，按 512 行一块在线程池中并行计算。

窗口与目标的定义同 fast_find_half_extreme_time；二分查找找不到达标行时，再在窗口内线性
搜索第一个达标行。结果与线程数无关。

参数
----------
times : numpy.ndarray
    一维 float64 数组，时间戳（纳秒），按时间升序排列。
prices : numpy.ndarray
    一维 float64 数组，价格，长度不小于 times。
time_window : float, 默认 5.0
    时间窗口（秒）。
direction : str, 默认 "ignore"
    "pos" 只考虑上涨，"neg" 只考虑下跌，其他任意字符串取较大的变动。
timeout_seconds : float 或 None, 默认 None
    计算时间上限（秒），None 表示不限。超时时返回全为 NaN 的列表。

返回值
-------
list of float
    每个时点的半极值时间（秒）。

示例
-------
>>> import numpy as np
>>> from lumora import super_find_half_extreme_time
>>> times = np.array([1.0, 1.1, 1.2, 1.3]) * 1e9
>>> prices = np.array([10.0, 10.2, 10.5, 10.3])
>>> round(super_find_half_extreme_time(times, prices, time_window=1.0)[0], 6)
0.2
)";

// Docstring example: the order totals are 1000, 10 and 10, so order 1 is the large order. Row 1 at
// 0.5 s lies within 1 s of row 0 and takes order 1, while row 2 at 3 s has no large trade within 1
// s and keeps order 3.
constexpr const char* kOrderContamination = R"(订单污染：把大单附近的小单成交改记为大单的订单编号。

按订单编号汇总成交量，总成交量位于前 top_percentile% 的订单（与阈值相等的订单都计入）为大单。
不属于大单的每笔成交，若在 ±time_window_seconds 秒内有大单成交，则取时间上最近的一笔大单成交
的订单编号（距离相等时取较早的一笔）；否则保留原编号。大单成交始终保留自己的编号。

参数
----------
exchtime : numpy.ndarray
    一维 int64 数组，成交时间（纳秒），按时间升序排列。
order : numpy.ndarray
    一维 int64 数组，订单编号，长度与 exchtime 相同。
volume : numpy.ndarray
    一维 int64 数组，成交量，长度与 exchtime 相同。
top_percentile : float, 默认 10.0
    大单所占百分比，截断到 [1, 100]。
time_window_seconds : float, 默认 1.0
    时间窗口（秒）。

返回值
-------
numpy.ndarray
    一维 int64 数组，污染后的订单编号。

示例
-------
>>> import numpy as np
>>> from lumora import order_contamination
>>> exchtime = np.array([0, 500_000_000, 3_000_000_000], dtype=np.int64)
>>> order = np.array([1, 2, 3], dtype=np.int64)
>>> volume = np.array([1000, 10, 10], dtype=np.int64)
>>> order_contamination(exchtime, order, volume)
array([1, 1, 3])
)";

// Its example reuses order_contamination's inputs; the tie rule where the two differ needs several
// large trades at exactly the earlier edge of the window, which that example does not have.
constexpr const char* kOrderContaminationParallel =
    R"(order_contamination 的并行版本，在专用的 5 线程线程池中计算。

结果与 order_contamination 相同，唯一差别：最近的大单成交恰好位于当前成交之前 time_window_seconds
秒、且有多笔大单成交同处该时刻时，本函数取其中第一笔，order_contamination 取最后一笔。

参数
----------
exchtime : numpy.ndarray
    一维 int64 数组，成交时间（纳秒），按时间升序排列。
order : numpy.ndarray
    一维 int64 数组，订单编号，长度与 exchtime 相同。
volume : numpy.ndarray
    一维 int64 数组，成交量，长度与 exchtime 相同。
top_percentile : float, 默认 10.0
    大单所占百分比，截断到 [1, 100]。
time_window_seconds : float, 默认 1.0
    时间窗口（秒）。

返回值
-------
numpy.ndarray
    一维 int64 数组，污染后的订单编号。

示例
-------
>>> import numpy as np
>>> from lumora import order_contamination_parallel
>>> exchtime = np.array([0, 500_000_000, 3_000_000_000], dtype=np.int64)
>>> order = np.array([1, 2, 3], dtype=np.int64)
>>> volume = np.array([1000, 10, 10], dtype=np.int64)
>>> order_contamination_parallel(exchtime, order, volume)
array([1, 1, 3])
)";
}  // namespace doc

using F64View = VectorView<const double>;
using I64View = VectorView<const std::int64_t>;

}  // namespace

// as_list turns the kernel's result into a Python list, the list of float the docstring names;
// timeout_seconds is Opt<Float>, so passing None means no limit, as the docstring states.
const Function find_follow_volume_sum_same_price =
    bind<&tradeflow::follow_volume_sum_same_price, as_list>(
        "find_follow_volume_sum_same_price", doc::kFollowVolumeSum, required<F64Vec>("times"),
        required<F64Vec>("prices"), required<F64Vec>("volumes"),
        optional<Float>("time_window", 0.1), optional<Bool>("check_price", true),
        optional<Float>("filter_ratio", 0.0), optional<Opt<Float>>("timeout_seconds"));

// Registered with an empty docstring; unlike the function above it takes flags but no check_price,
// filter_ratio or timeout_seconds.
const Function find_follow_volume_sum_same_price_and_flag =
    bind<&tradeflow::follow_volume_sum_same_price_and_flag, as_list>(
        "find_follow_volume_sum_same_price_and_flag", "", required<F64Vec>("times"),
        required<F64Vec>("prices"), required<F64Vec>("volumes"), required<I64Vec>("flags"),
        optional<Float>("time_window", 0.1));

// Uses the same 0.1 s time_window default as the follow-volume bindings.
const Function mark_follow_groups = bind<&tradeflow::mark_follow_groups, as_list>(
    "mark_follow_groups", doc::kMarkFollowGroups, required<F64Vec>("times"),
    required<F64Vec>("prices"), required<F64Vec>("volumes"), optional<Float>("time_window", 0.1));

// Same parameters as mark_follow_groups plus an int64 flags array placed before time_window, so a
// positional fourth argument is taken as the flags.
const Function mark_follow_groups_with_flag =
    bind<&tradeflow::mark_follow_groups_with_flag, as_list>(
        "mark_follow_groups_with_flag", doc::kMarkFollowGroupsWithFlag, required<F64Vec>("times"),
        required<F64Vec>("prices"), required<F64Vec>("volumes"), required<I64Vec>("flags"),
        optional<Float>("time_window", 0.1));

// The four half-time functions share their parameters and result form; each record keeps its own
// kernel. The direction name is parsed before the kernel runs.
using HalfTimeKernel = std::vector<double> (*)(F64View, F64View, double, tradeflow::Direction,
                                               std::optional<double>);

// Builds one binding from a kernel pointer: the lambda captures the pointer by value, so each of
// the four Function objects calls its own kernel with the same parameters, the same defaults (a
// 5.0 s window, direction 'ignore', no timeout) and a list[float] result.
Function define_half_time(const char* name, const char* prose, HalfTimeKernel kernel) {
  return define(
      name, prose, returns("list[float]"),
      [kernel](F64View times, F64View prices, double time_window, const std::string& direction,
               std::optional<double> timeout_seconds) {
        // Both the direction parsing and the kernel run with the interpreter lock released; the
        // lock is held again only for as_list to build the Python list from the returned vector.
        // direction is already a std::string here, so parsing touches no Python object.
        return as_list(without_gil([&] {
          return kernel(times, prices, time_window, tradeflow::parse_direction(direction),
                        timeout_seconds);
        }));
      },
      required<F64Vec>("times"), required<F64Vec>("prices"), optional<Float>("time_window", 5.0),
      optional<Str>("direction", "ignore"), optional<Opt<Float>>("timeout_seconds"));
}

// These four bindings differ only in their name, their docstring and the kernel pointer handed to
// define_half_time.
const Function find_half_energy_time =
    define_half_time("find_half_energy_time", doc::kHalfEnergy, &tradeflow::half_energy_time);
const Function find_half_extreme_time =
    define_half_time("find_half_extreme_time", doc::kHalfExtreme, &tradeflow::half_extreme_time);
const Function fast_find_half_extreme_time = define_half_time(
    "fast_find_half_extreme_time", doc::kFastHalfExtreme, &tradeflow::fast_half_extreme_time);
const Function super_find_half_extreme_time = define_half_time(
    "super_find_half_extreme_time", doc::kSuperHalfExtreme, &tradeflow::super_half_extreme_time);

// The three int64 arrays are bound as given; top_percentile and time_window_seconds default to
// 10.0 and 1.0, and the docstring states that top_percentile is clamped to [1, 100].
const Function order_contamination = bind<&tradeflow::order_contamination>(
    "order_contamination", doc::kOrderContamination, required<I64Vec>("exchtime"),
    required<I64Vec>("order"), required<I64Vec>("volume"),
    optional<Float>("top_percentile", 10.0), optional<Float>("time_window_seconds", 1.0));

// Has the same signature and defaults as order_contamination, so callers can swap the two; only
// the kernel and the docstring change.
const Function order_contamination_parallel = bind<&tradeflow::order_contamination_parallel>(
    "order_contamination_parallel", doc::kOrderContaminationParallel,
    required<I64Vec>("exchtime"), required<I64Vec>("order"), required<I64Vec>("volume"),
    optional<Float>("top_percentile", 10.0), optional<Float>("time_window_seconds", 1.0));

}  // namespace lumora::bindings
