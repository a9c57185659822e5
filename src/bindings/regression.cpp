// Bindings of the least-squares regression functions.
#include "kernels/series/regression.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// Exposes three least-squares kernels. ols needs a lambda so that calculate_r2, an optional bool
// that may be omitted or None, is resolved before it reaches series::ols inside without_gil.
// ols_predict and ols_residuals bind their kernels directly with required arrays only.
constexpr const char* kOls = R"(普通最小二乘线性回归，自动加入截距项。

通过正规方程 (X'X)β = X'y 求解，使用不选主元的 LU 分解；不做秩或奇异性检查，
奇异或病态的设计矩阵会得到 inf 或 NaN 系数而不会抛出异常。NaN 不被过滤，会传播到结果中。

参数
----------
x : numpy.ndarray
    二维 float64 数组，形状 (n, k)，每行一个观测，每列一个特征（无需自带常数列）。
y : numpy.ndarray
    一维 float64 数组，长度 n。
calculate_r2 : bool, 可选
    是否在系数之后附加 R²，默认 True（None 同 True）。

返回值
-------
numpy.ndarray
    [截距, β₁, ..., β_k]，calculate_r2 为 True 时末尾再附加 R²（长度 k + 2），否则长度 k + 1。

示例
-------
>>> import numpy as np
>>> from lumora import ols
>>> x = np.array([[1.0], [2.0], [3.0]])
>>> y = np.array([2.0, 4.0, 6.0])
>>> ols(x, y)
array([0., 2., 1.])
)";

// With x = 1, 2, 3 and y = 2x, the fit has intercept 0 and slope 2, so x_pred values 4 and 5
// predict 8 and 10.
constexpr const char* kOlsPredict =
    R"(用 (x, y) 拟合带截距的最小二乘模型，并对新数据 x_pred 做预测。

拟合方式与 ols 相同（不过滤 NaN，不计算 R²）。

参数
----------
x : numpy.ndarray
    二维 float64 数组，形状 (n, k)，训练特征。
y : numpy.ndarray
    一维 float64 数组，长度 n，训练目标。
x_pred : numpy.ndarray
    二维 float64 数组，形状 (m, k)，待预测的特征，列数须与 x 相同。

返回值
-------
numpy.ndarray
    长度 m 的预测值。

示例
-------
>>> import numpy as np
>>> from lumora import ols_predict
>>> x = np.array([[1.0], [2.0], [3.0]])
>>> y = np.array([2.0, 4.0, 6.0])
>>> ols_predict(x, y, np.array([[4.0], [5.0]]))
array([ 8., 10.])
)";

constexpr const char* kOlsResiduals =
    R"(在不含 NaN 的行上拟合带截距的最小二乘模型，返回每一行的残差 y - ŷ。

y 或 x 该行任一元素为 NaN 的行不参与拟合，其输出为 NaN；inf 不视为缺失。
若没有可用的行，返回长度 n 的全 NaN 数组。

参数
----------
x : numpy.ndarray
    二维 float64 数组，形状 (n, k)。
y : numpy.ndarray
    一维 float64 数组，长度 n。

返回值
-------
numpy.ndarray
    长度 n 的残差数组，被排除的行为 NaN。

示例
-------
>>> import numpy as np
>>> from lumora import ols_residuals
>>> x = np.array([[1.0], [2.0], [3.0]])
>>> y = np.array([2.0, 4.0, 6.0])
>>> ols_residuals(x, y)
array([0., 0., 0.])
)";
}  // namespace doc
}  // namespace

const Function ols = define(
    "ols", doc::kOls,
    [](MatrixView<const double> x, VectorView<const double> y, std::optional<bool> calculate_r2) {
      // value_or(true) turns both an omitted argument and an explicit None into true, so R² is
      // appended unless False is passed. With the doc data x = 1, 2, 3 and y = 2, 4, 6, the result
      // is intercept 0, slope 2 and R² 1.
      return without_gil([&] { return series::ols(x, y, calculate_r2.value_or(true)); });
    },
    required<F64Mat>("x"), required<F64Vec>("y"), optional<Opt<Bool>>("calculate_r2"));

const Function ols_predict = bind<&series::ols_predict>(
    "ols_predict", doc::kOlsPredict, required<F64Mat>("x"), required<F64Vec>("y"),
    required<F64Mat>("x_pred"));

const Function ols_residuals = bind<&series::ols_residuals>(
    "ols_residuals", doc::kOlsResiduals, required<F64Mat>("x"), required<F64Vec>("y"));

}  // namespace lumora::bindings
