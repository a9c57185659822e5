// Binding of the large-order time gap.
#include "kernels/tradeflow/large_order_gap.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Traced on the example: the sorted volumes are 100, 100, 100, 100, 1000, so the large threshold
// at index ceil(0.8 · 5) = 4 is 1000 and the small one at index floor(0.5 · 5) = 2 is 100. Row 2,
// at 3 s, is the only large order. Looking back gives gaps of 1 s and 3 s, looking forward 2 s and
// 5 s, and the smallest two, 1 and 2, average 1.5.
constexpr const char* kLargeOrderGap =
    R"(计算每笔大单与其附近目标成交之间的平均时间间隔。

成交量升序排列后，下标 ceil(large_quantile × n) 处的值为大单阈值，下标
floor(small_quantile × n) 处的值为小单阈值（下标小于 0 或为 NaN 时取 0，超过 n−1 时取 n−1）。
成交量不小于大单阈值的行为大单。目标成交默认为成交量不大于小单阈值的小单；
order_type 为 "mid" 时为介于两阈值之间（不含端点）的成交，为 "full" 时为所有非大单成交；
large_to_large 为 True 时目标为其他大单，忽略 order_type。

对每笔大单，先向前（除非 only_after 为 True）、再向后逐行查找目标成交，每侧最多记录
near_number 个时间间隔（秒，至少记录 1 个）；flag_filter 为 "same" 时只计与大单标志相同的成交，
为 "diff" 时只计标志不同的成交；exclude_same_time 为 True 时跳过与大单时间相同的成交。
将记录到的间隔升序排列，取最小的 near_number 个求平均。非大单行以及没有记录到间隔的大单
结果为 NaN；near_number 为 0 时结果全为 NaN。成交量为 NaN 的行既不是大单也不是目标成交。

参数
----------
volumes : numpy.ndarray
    一维 float64 数组，成交量。
exchtimes : numpy.ndarray
    一维 float64 数组，成交时间（纳秒），按时间升序排列，长度与 volumes 相同。
large_quantile : float
    大单阈值的分位数（0.9 表示 90% 分位）。
small_quantile : float
    小单阈值的分位数。
near_number : int
    每侧查找并参与平均的目标成交个数，不能为负数。
exclude_same_time : bool, 默认 False
    是否跳过与大单时间相同的目标成交。
order_type : str, 默认 "small"
    目标成交的类型："small"、"mid" 或 "full"，其他字符串按 "small" 处理。
flags : numpy.ndarray 或 None, 默认 None
    一维 int64 数组，每笔成交的标志，长度与 volumes 相同；None 表示全部为 0。
flag_filter : str, 默认 "ignore"
    "same" 只计标志相同的目标成交，"diff" 只计标志不同的，其他字符串不按标志过滤。
only_after : bool, 默认 False
    是否只查找大单之后的目标成交。
large_to_large : bool, 默认 False
    是否以其他大单作为目标成交。

返回值
-------
list of float
    长度与 volumes 相同，每笔大单的平均时间间隔（秒），其余为 NaN。

示例
-------
>>> import numpy as np
>>> from lumora import calculate_large_order_nearby_small_order_time_gap
>>> volumes = np.array([100.0, 100.0, 1000.0, 100.0, 100.0])
>>> exchtimes = np.array([0.0, 2.0, 3.0, 5.0, 8.0]) * 1e9
>>> calculate_large_order_nearby_small_order_time_gap(volumes, exchtimes, 0.8, 0.5, 2)
[nan, nan, 1.5, nan, nan]
)";
}  // namespace doc

// The result list. Rows that are not large (most rows of a day) hold the same NaN, and they all
// share one float object for it: a new object for each would cost more than the computation.
struct AsGapList {
  Ref operator()(std::vector<double>&& values) const {
    // NaN never equals itself, so rows are matched to the shared object by bit pattern; a NaN with
    // any other pattern, such as a negative one, gets its own float instead.
    const auto missing_bits =
        std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
    // Holds one reference for the whole build; each row that uses it adds its own.
    Ref missing = to_python(std::numeric_limits<double>::quiet_NaN());
    // PyList_SET_ITEM steals the item's reference and fills each slot once. If a float allocation
    // fails partway, the throw releases the list, whose unfilled slots are still null.
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item;
      if (std::bit_cast<std::uint64_t>(values[i]) == missing_bits) {
        item = missing.get();
        // Needed because the list takes over one reference per slot.
        Py_INCREF(item);
      } else {
        item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) throw PythonError{};
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
  // The text used for the result type ignores T; every result is shown as list[float].
  template <class T>
  static std::string type_text() {
    return "list[float]";
  }
};
inline constexpr AsGapList as_gap_list{};

}  // namespace

// flags is Opt<I64Vec> with no default, so omitting it or passing None reaches the kernel as no
// flags, which the docstring reads as all 0.
const Function calculate_large_order_nearby_small_order_time_gap =
    bind<&tradeflow::large_order_nearby_small_order_time_gap, as_gap_list>(
        "calculate_large_order_nearby_small_order_time_gap", doc::kLargeOrderGap,
        required<F64Vec>("volumes"), required<F64Vec>("exchtimes"),
        required<Float>("large_quantile"), required<Float>("small_quantile"),
        required<Int64>("near_number"), optional<Bool>("exclude_same_time", false),
        optional<Str>("order_type", "small"), optional<Opt<I64Vec>>("flags"),
        optional<Str>("flag_filter", "ignore"), optional<Bool>("only_after", false),
        optional<Bool>("large_to_large", false));

}  // namespace lumora::bindings
