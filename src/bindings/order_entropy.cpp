// Bindings of the order-volume entropy functions.
#include "kernels/entropy/order_entropy.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

namespace doc {
// Exposes four order-volume entropy kernels to Python, each registered under a name with the doc
// text defined here and with typed, named parameters. The two change functions bind
// entropy::shannon_entropy_change and entropy::shannon_entropy_change_at_low directly. The base
// and window functions go through lambdas that pass the converted views and the index to their
// kernel inside without_gil. As the doc texts describe, a change value is the window entropy at a
// qualifying row minus the base entropy at that row.
constexpr const char* kChange =
    R"(计算每个价格新高处，加入其后时间窗口内的成交后订单分布香农熵的变化。

订单分布为每个订单编号的成交量之和，熵 H = -Σ p·ln p，p 为各订单成交量占总成交量的比例
（只计成交量之和为正的订单；总成交量不大于 0 时熵为 0）。时间先除以 1e9 并截断为整秒，
window_seconds 也截断为整秒。在价格严格高于此前最高价的行 i，结果为
"行 0 到窗口末行的熵" 减去 "行 0 到行 i 的熵"；窗口为 i 之后整秒时间不超过 t_i + window 的各行。
其余行、窗口内没有后续行的新高、以及窗口加入后总成交量不为正的新高均为 NaN。

参数
----------
exchtime : numpy.ndarray
    一维 float64 数组，成交时间（纳秒），按时间升序排列。
order : numpy.ndarray
    一维 int64 数组，订单编号。
volume : numpy.ndarray
    一维 float64 数组，成交量。
price : numpy.ndarray
    一维 float64 数组，成交价格。
window_seconds : float
    时间窗口长度（秒），截断为整秒。
top_k : int, 可选
    只计算价格最高的 top_k 个新高点（即最后 top_k 个新高）；默认计算所有新高。

返回值
-------
numpy.ndarray
    长度与输入相同的 float64 数组，新高处为熵的变化，其余为 NaN。

示例
-------
>>> import numpy as np
>>> from lumora import calculate_shannon_entropy_change
>>> t = np.array([1e9, 2e9, 3e9, 4e9])
>>> order = np.array([100, 200, 300, 400], dtype=np.int64)
>>> volume = np.array([10.0, 20.0, 30.0, 40.0])
>>> price = np.array([100.0, 102.0, 101.0, 103.0])
>>> calculate_shannon_entropy_change(t, order, volume, price, 3.0)
array([1.27985423, 0.64334006,        nan,        nan])
)";

// Both doc examples give the same output because the low prices mirror the high ones. Trace of the
// high case with a 3 s window: row 0 reaches rows up to 1 s + 3 s, which covers all four orders
// with volumes 10, 20, 30 and 40, so H = 1.2799 against 0 for row 0 alone. Row 1 (102 > 100) ends
// at the same last row and subtracts H of volumes 10 and 20, which is 0.6365, giving 0.6434. Row 3
// is a new high with no later rows, so it gives NaN.
constexpr const char* kChangeAtLow =
    R"(计算每个价格新低处，加入其后时间窗口内的成交后订单分布香农熵的变化。

与 calculate_shannon_entropy_change 相同，只是考察价格严格低于此前最低价的行（新低）。

参数
----------
exchtime : numpy.ndarray
    一维 float64 数组，成交时间（纳秒），按时间升序排列。
order : numpy.ndarray
    一维 int64 数组，订单编号。
volume : numpy.ndarray
    一维 float64 数组，成交量。
price : numpy.ndarray
    一维 float64 数组，成交价格。
window_seconds : float
    时间窗口长度（秒），截断为整秒。
bottom_k : int, 可选
    只计算价格最低的 bottom_k 个新低点（即最后 bottom_k 个新低）；默认计算所有新低。

返回值
-------
numpy.ndarray
    长度与输入相同的 float64 数组，新低处为熵的变化，其余为 NaN。

示例
-------
>>> import numpy as np
>>> from lumora import calculate_shannon_entropy_change_at_low
>>> t = np.array([1e9, 2e9, 3e9, 4e9])
>>> order = np.array([100, 200, 300, 400], dtype=np.int64)
>>> volume = np.array([10.0, 20.0, 30.0, 40.0])
>>> price = np.array([103.0, 101.0, 102.0, 100.0])
>>> calculate_shannon_entropy_change_at_low(t, order, volume, price, 3.0)
array([1.27985423, 0.64334006,        nan,        nan])
)";

// In the doc example, up to index 1 orders 1 and 2 each hold volume 10, so p = 0.5 twice and H =
// ln 2 ≈ 0.6931. Row 2, also order 1, is not counted.
constexpr const char* kBase = R"(计算从第 0 行到第 index 行（含）的订单分布香农熵。

订单分布为每个订单编号的成交量之和，熵 H = -Σ p·ln p（自然对数），只计成交量之和为正的订单；
总成交量不大于 0 时返回 0.0。exchtime 只参与长度检查。

参数
----------
exchtime : numpy.ndarray
    一维 float64 数组，成交时间（纳秒）。
order : numpy.ndarray
    一维 int64 数组，订单编号。
volume : numpy.ndarray
    一维 float64 数组，成交量。
index : int
    截止行号（含），须小于数组长度。

返回值
-------
float
    香农熵。

示例
-------
>>> import numpy as np
>>> from lumora import calculate_base_entropy
>>> t = np.array([1e9, 2e9, 3e9])
>>> order = np.array([1, 2, 1], dtype=np.int64)
>>> volume = np.array([10.0, 10.0, 20.0])
>>> calculate_base_entropy(t, order, volume, 1)
0.6931471805599453
)";

// In the doc example, index 0 at 1 s with a 1 s window takes in row 1 at 2 s but not row 2 at 3 s,
// so the result equals calculate_base_entropy at index 1, ln 2.
constexpr const char* kWindow = R"(计算从第 0 行到第 index 行时间窗口末行的订单分布香农熵。

时间先除以 1e9 并截断为整秒，window_seconds 也截断为整秒；窗口为 index 之后整秒时间不超过
t_index + window 的各行。窗口内没有后续行时，结果与 calculate_base_entropy 相同。

参数
----------
exchtime : numpy.ndarray
    一维 float64 数组，成交时间（纳秒），按时间升序排列。
order : numpy.ndarray
    一维 int64 数组，订单编号。
volume : numpy.ndarray
    一维 float64 数组，成交量。
index : int
    起始行号，须小于数组长度。
window_seconds : float
    时间窗口长度（秒），截断为整秒。

返回值
-------
float
    香农熵。

示例
-------
>>> import numpy as np
>>> from lumora import calculate_window_entropy
>>> t = np.array([1e9, 2e9, 3e9])
>>> order = np.array([1, 2, 1], dtype=np.int64)
>>> volume = np.array([10.0, 10.0, 20.0])
>>> calculate_window_entropy(t, order, volume, 0, 1.0)
0.6931471805599453
)";
}  // namespace doc

}  // namespace

// top_k is an Opt<Count> with no default value given in the binding. exchtime is float64
// nanoseconds here, unlike the int64 exchtime of order_neighborhood_analysis.
const Function calculate_shannon_entropy_change = bind<&entropy::shannon_entropy_change>(
    "calculate_shannon_entropy_change", doc::kChange, required<F64Vec>("exchtime"),
    required<I64Vec>("order"), required<F64Vec>("volume"), required<F64Vec>("price"),
    required<Float>("window_seconds"), optional<Opt<Count>>("top_k"));

const Function calculate_shannon_entropy_change_at_low =
    bind<&entropy::shannon_entropy_change_at_low>(
        "calculate_shannon_entropy_change_at_low", doc::kChangeAtLow, required<F64Vec>("exchtime"),
        required<I64Vec>("order"), required<F64Vec>("volume"), required<F64Vec>("price"),
        required<Float>("window_seconds"), optional<Opt<Count>>("bottom_k"));

const Function calculate_base_entropy = define(
    "calculate_base_entropy", doc::kBase,
    [](VectorView<const double> exchtime, VectorView<const std::int64_t> order,
       VectorView<const double> volume, std::uint32_t index) {
      // The lambda only passes the views and index to entropy::base_entropy inside without_gil. It
      // applies no default and does no check of its own, so the bound of index against the array
      // length is left to the kernel.
      return without_gil([&] { return entropy::base_entropy(exchtime, order, volume, index); });
    },
    required<F64Vec>("exchtime"), required<I64Vec>("order"), required<F64Vec>("volume"),
    required<Count>("index"));

const Function calculate_window_entropy = define(
    "calculate_window_entropy", doc::kWindow,
    [](VectorView<const double> exchtime, VectorView<const std::int64_t> order,
       VectorView<const double> volume, std::uint32_t index, double window_seconds) {
      // This forwards in the same way as calculate_base_entropy, adding window_seconds as a double
      // that is passed unchanged. The whole-second truncation described in the doc text is not
      // done in this lambda.
      return without_gil(
          [&] { return entropy::window_entropy(exchtime, order, volume, index, window_seconds); });
    },
    required<F64Vec>("exchtime"), required<I64Vec>("order"), required<F64Vec>("volume"),
    required<Count>("index"), required<Float>("window_seconds"));

}  // namespace lumora::bindings
