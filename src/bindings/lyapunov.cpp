// Binding of the largest Lyapunov exponent estimate.
#include "kernels/dynamics/lyapunov.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// In the example, 1000 points with m = 2 and tau = 1 give 1000 - (2 - 1) · 1 = 999 phase-space
// points. Since 999 · 2 = 1998 stays under the 10000 limit, the manual values are kept.
constexpr const char* kLyapunov = R"doc(估计一维序列的最大李雅普诺夫指数。

先把序列线性缩放到 [0, 1]（忽略 NaN 求最小值与最大值；常数序列不缩放），以嵌入维数 m、
延迟 tau 重构相空间，为每个点寻找最近邻（点数不超过 200 时在全部点中寻找，否则在前后至多
100 个点中寻找），跟踪近邻对在 t = 1, 2, … 步后的平均对数距离得到发散序列（最多 max_t - 1 项），
再对发散序列做最小二乘直线拟合，斜率即为指数。

method 决定 m 与 tau 的选择：
"manual" 使用给定的 m 和 tau（必须同时给出，否则抛出 ValueError）；
"mutual_info" 取互信息的第一个局部极小所在的滞后为 tau（忽略给出的 m、tau）；
"autocorrelation" 取自相关首次不超过 1/e 的滞后为 tau（忽略给出的 m、tau）；
其他值（包括默认的 "auto"）同时计算两种延迟并取平均，给出的 m、tau 优先。
未给出 m 时按序列长度选择默认维数。所有方法选出的参数都会再被限制，使相空间至少有 5 个点，
且点数 × 维数不超过 10000（长序列因此使用 m = 2、tau = 1）。数据不足时不抛出异常，而是返回
指数、截距与 r² 均为 NaN、发散序列为空的结果。

参数
----------
data : numpy.ndarray
    一维 float64 数组。
method : str
    参数选择方法："auto"（默认）、"manual"、"mutual_info" 或 "autocorrelation"。
m : int, 可选
    嵌入维数。
tau : int, 可选
    延迟。
max_t : int
    发散序列的步数上限，默认 30。
max_tau : int
    延迟搜索的上限，默认 20。
max_m : int
    自动选择嵌入维数的上限，默认 10。
mi_bins : int
    互信息直方图每个维度的箱数，默认 20，至少为 1。
_fnn_rtol : float, 可选
    保留参数，不影响结果。
_fnn_atol : float, 可选
    保留参数，不影响结果。

返回值
-------
dict
    "lyapunov_exponent"（float）、"divergence_sequence"（numpy.ndarray）、"optimal_m"（int）、
    "optimal_tau"（int）、"method_used"（str，与传入的 method 相同）、"intercept"（float）、
    "r_squared"（float）、"phase_space_size"（int，相空间点数）、"data_length"（int）。

示例
-------
>>> import numpy as np
>>> from lumora import calculate_lyapunov_exponent
>>> x = np.empty(1000)
>>> x[0] = 0.4
>>> for i in range(1, 1000):
...     x[i] = 3.9 * x[i - 1] * (1.0 - x[i - 1])
>>> result = calculate_lyapunov_exponent(x, method="manual", m=2, tau=1)
>>> result["optimal_m"], result["optimal_tau"], result["phase_space_size"]
(2, 1, 999)
)doc";
}  // namespace doc
}  // namespace

// The lambda's parameters line up one to one with the argument specs after it. Opt<Count> arrives
// as std::optional, so an omitted m or tau stays distinct from any given value, which the "manual"
// check relies on. The two trailing floats are accepted and dropped, as the docstring says.
const Function calculate_lyapunov_exponent = define(
    "calculate_lyapunov_exponent", doc::kLyapunov, returns("dict[str, Any]"),
    [](VectorView<const double> data, std::string method, std::optional<std::uint32_t> m,
       std::optional<std::uint32_t> tau, std::uint32_t max_t, std::uint32_t max_tau,
       std::uint32_t max_m, std::uint32_t mi_bins, double /*fnn_rtol*/, double /*fnn_atol*/) {
      // method is taken by value so it can be moved into the options; the kernel hands its text
      // back in r.method.
      const dynamics::LyapunovOptions options{std::move(method), m,     tau,    max_t,
                                              max_tau,           max_m, mi_bins};
      // The interpreter lock is released only around the kernel call, which works on the native
      // view and options alone; building the dict below needs the lock again.
      dynamics::LyapunovResult r =
          without_gil([&] { return dynamics::lyapunov_exponent(data, options); });
      // Keys come out in this order. divergence is moved rather than copied, and phase_space_size
      // and data_length are read from the kernel's result, not from the input.
      return DictBuilder()
          .set("lyapunov_exponent", r.exponent)
          .set("divergence_sequence", std::move(r.divergence))
          .set("optimal_m", r.m)
          .set("optimal_tau", r.tau)
          .set("method_used", std::move(r.method))
          .set("intercept", r.intercept)
          .set("r_squared", r.r_squared)
          .set("phase_space_size", r.phase_space_size)
          .set("data_length", r.data_length)
          .finish();
    },
    required<F64Vec>("data"), optional<Str>("method", "auto"), optional<Opt<Count>>("m"),
    optional<Opt<Count>>("tau"), optional<Count>("max_t", 30), optional<Count>("max_tau", 20),
    optional<Count>("max_m", 10), optional<Count>("mi_bins", 20), optional<Float>("_fnn_rtol", 0.0),
    optional<Float>("_fnn_atol", 0.0));

}  // namespace lumora::bindings
