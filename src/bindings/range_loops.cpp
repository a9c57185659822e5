// Bindings of the range loops.
#include "kernels/series/range_loops.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// Registers min_range_loop and max_range_loop. Each binds a series kernel over a float sequence
// and converts its result with as_list, and allow_equal defaults to true for both.
constexpr const char* kMaxRangeLoop = R"(对每个位置，计算以它结尾、它始终为最大值的连续区间长度。

allow_equal 为 True 时区间内的值都不大于当前值；为 False 时区间内更早的值都须严格小于当前值。
NaN 不会终止区间。

参数
----------
s : list 或 array_like
    数值序列。
allow_equal : bool, 可选
    是否允许区间内有与当前值相等的值，默认 True。

返回值
-------
list of int
    与 s 等长的区间长度列表。

示例
-------
>>> from lumora import max_range_loop
>>> max_range_loop([1.0, 2.0, 3.0, 2.0, 1.0], allow_equal=False)
[1, 2, 3, 1, 1]
)";

// In the doc example, with allow_equal left true, the 2 at position 3 reaches back over 3 and 2,
// neither below it, for a length of 3. The final 1 covers all five values.
constexpr const char* kMinRangeLoop = R"(对每个位置，计算以它结尾、它始终为最小值的连续区间长度。

allow_equal 为 True 时区间内的值都不小于当前值；为 False 时区间内更早的值都须严格大于当前值。
NaN 不会终止区间。

参数
----------
s : list 或 array_like
    数值序列。
allow_equal : bool, 可选
    是否允许区间内有与当前值相等的值，默认 True。

返回值
-------
list of int
    与 s 等长的区间长度列表。

示例
-------
>>> from lumora import min_range_loop
>>> min_range_loop([1.0, 2.0, 3.0, 2.0, 1.0])
[1, 1, 1, 3, 5]
)";
}  // namespace doc
}  // namespace

const Function min_range_loop = bind<&series::min_range_loop, as_list>(
    "min_range_loop", doc::kMinRangeLoop, required<FloatSeq>("s"),
    optional<Bool>("allow_equal", true));

const Function max_range_loop = bind<&series::max_range_loop, as_list>(
    "max_range_loop", doc::kMaxRangeLoop, required<FloatSeq>("s"),
    optional<Bool>("allow_equal", true));

}  // namespace lumora::bindings
