// Bindings of the brachistochrone curves.
#include "kernels/series/brachistochrone.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// The help texts describe the kernels' behaviour. No timeout handling or NaN handling happens in
// this file.
constexpr const char* kCurve = R"(计算连接两点的最速降线（摆线）在给定 x 处的 y 值。

两点按 x 排序后，以左端点为起点拟合摆线 x = xL + R(θ - sin θ)，y = yL ± R(1 - cos θ)
的半径 R 与终止角 Θ（模式搜索），再对每个 x 用二分法求解 θ。

参数
----------
x1, y1 : float
    第一个端点。
x2, y2 : float
    第二个端点。
x_series : numpy.ndarray
    一维 float64 数组，需要求值的 x 坐标。
timeout_seconds : float, 可选
    计算时间上限（秒），默认 None 表示不限时。

返回值
-------
numpy.ndarray
    与 x_series 等长的 y 值；x 超出两端点范围或 θ 无法求解时为 NaN。

异常
-------
RuntimeError
    超过 timeout_seconds 时抛出，消息以 "计算超时: " 开头。

示例
-------
>>> import numpy as np
>>> from lumora import brachistochrone_curve
>>> y = brachistochrone_curve(0.0, 0.0, 5.0, -3.0, np.linspace(0.0, 5.0, 6))
)";

constexpr const char* kCurveV2 =
    R"(最速降线的修正版：处理退化端点，多起点梯度拟合，并在两端点处精确取值。

两端点重合时所有位置返回该点的 y；x 坐标相同时只在该 x 处返回两点 y 的中点；
y 坐标相同时在两端点之间返回水平线。其余情况从 4 个起点用梯度下降拟合 R 与 Θ，
误差仍较大时再做一次更细的搜索，最后用二分法求解每个 x 对应的 θ。

参数
----------
x1, y1 : float
    第一个端点。
x2, y2 : float
    第二个端点。
x_series : numpy.ndarray
    一维 float64 数组，需要求值的 x 坐标。
timeout_seconds : float, 可选
    计算时间上限（秒），默认 None 表示不限时。

返回值
-------
numpy.ndarray
    与 x_series 等长的 y 值；x 超出两端点范围时为 NaN，两端点处分别为两端点的 y。

异常
-------
RuntimeError
    超过 timeout_seconds 时抛出，消息以 "计算超时: " 开头。

示例
-------
>>> import numpy as np
>>> from lumora import brachistochrone_curve_v2
>>> brachistochrone_curve_v2(0.0, 0.0, 5.0, -3.0, np.array([0.0, 5.0]))
array([ 0., -3.])
)";
}  // namespace doc
}  // namespace

// Bound straight to the kernel. The four coordinates, the x array and the optional timeout map in
// order onto its parameters, and None for timeout_seconds arrives as an empty optional.
const Function brachistochrone_curve = bind<&series::brachistochrone_curve>(
    "brachistochrone_curve", doc::kCurve, required<Float>("x1"), required<Float>("y1"),
    required<Float>("x2"), required<Float>("y2"), required<F64Vec>("x_series"),
    optional<Opt<Float>>("timeout_seconds"));

// Uses the same argument list as brachistochrone_curve, so Python callers can switch between the
// two versions without changing the call.
const Function brachistochrone_curve_v2 = bind<&series::brachistochrone_curve_v2>(
    "brachistochrone_curve_v2", doc::kCurveV2, required<Float>("x1"), required<Float>("y1"),
    required<Float>("x2"), required<Float>("y2"), required<F64Vec>("x_series"),
    optional<Opt<Float>>("timeout_seconds"));

}  // namespace lumora::bindings
