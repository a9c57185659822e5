// Bindings of the correlation functions: correlation matrices, column-wise correlation and local
// window similarity.
#include "kernels/matrix/correlation.hpp"

#include "frame/lapack.hpp"
#include "frame/registry.hpp"
#include "kernels/matrix/local_correlation.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// The help text records the pairwise-NaN and min_periods rules that the kernel applies.
constexpr const char* kFastCorrelationMatrix = R"(计算二维数组各列两两之间的 Pearson 相关系数矩阵。

与 pandas.DataFrame.corr(min_periods=...) 的结果一致：每一对列只使用两列都不是 NaN 的行。
非 NaN 值少于 min_periods 的列、共同有效行少于 min_periods 的列对、以及方差为零的列对，
结果为 NaN；对角线始终为 1.0。各列先记录有效行号，列对通过有序行号求交集，
离差平方和按每 64 个共同行一块累加。结果与线程数无关。

参数
----------
data : numpy.ndarray
    二维 float64 数组，行为样本，列为变量（可传入 DataFrame.values）。
method : str, 可选
    相关系数方法，仅支持 "pearson"（默认）。
min_periods : int, 可选
    每对列所需的最少共同有效样本数，默认 1。
max_workers : int, 可选
    线程数，默认 10；为 0 或不小于全局线程池大小时使用全局线程池，否则为本次调用
    创建该大小的线程池。

返回值
-------
numpy.ndarray
    形状为 (列数, 列数) 的 float64 相关系数矩阵。

示例
-------
>>> import numpy as np
>>> from lumora import fast_correlation_matrix
>>> data = np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 1.0], [3.0, 6.5, 2.0], [4.0, 8.0, np.nan]])
>>> fast_correlation_matrix(data, min_periods=2).shape
(3, 3)
)";

constexpr const char* kFastCorrelationMatrixV2 =
    R"(计算二维数组各列两两之间的 Pearson 相关系数矩阵（第二版）。

结果含义与 fast_correlation_matrix 相同（成对剔除 NaN、min_periods、对角线为 1.0）。
均值使用补偿（Kahan）求和；两列都没有 NaN 时直接用整列均值一次累加，
其余列对在共同有效行超过 1024 个时按 1024 行分块求和。

参数
----------
data : numpy.ndarray
    二维 float64 数组，行为样本，列为变量。
method : str, 可选
    相关系数方法，仅支持 "pearson"（默认）。
min_periods : int, 可选
    每对列所需的最少共同有效样本数，默认 1。
max_workers : int, 可选
    线程数，默认 10；为 0 或不小于全局线程池大小时使用全局线程池。

返回值
-------
numpy.ndarray
    形状为 (列数, 列数) 的 float64 相关系数矩阵。

示例
-------
>>> import numpy as np
>>> from lumora import fast_correlation_matrix_v2
>>> data = np.random.default_rng(0).standard_normal((100, 4))
>>> fast_correlation_matrix_v2(data).shape
(4, 4)
)";

constexpr const char* kDataframeCorrwith = R"(逐列计算两个二维数组对应列之间的 Pearson 相关系数。

相当于 pandas.DataFrame.corrwith(axis=0)：第 k 个结果是 df1[:, k] 与 df2[:, k] 的相关系数，
只使用两边都不是 NaN 的行。有效行少于 2 行或任一列方差为零时结果为 NaN；
drop_na 为 False 时，只要某列对中有任何一行含 NaN，该列结果即为 NaN。
各列并行计算。

参数
----------
df1 : numpy.ndarray
    二维 float64 数组（可传入 DataFrame.values）。
df2 : numpy.ndarray
    二维 float64 数组，行数必须与 df1 相同。
axis : int, 可选
    仅支持 0（按列计算，默认）。
drop_na : bool, 可选
    是否剔除含 NaN 的行，默认 True。

返回值
-------
numpy.ndarray
    长度为 min(df1 列数, df2 列数) 的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import dataframe_corrwith
>>> a = np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 5.0]])
>>> b = np.array([[2.0, 1.0], [4.0, 2.0], [6.0, 3.0]])
>>> dataframe_corrwith(a, b)
array([1.        , 0.72057669])
)";

constexpr const char* kLocalCorrelation =
    R"(对价格序列的每个位置，寻找与其最近窗口最相似和最不相似的其他窗口。

以第 c 行结尾、长度为 window_size 的窗口为当前窗口，与序列中所有不重叠的有效窗口
比较 Pearson 相关系数（含 NaN 或标准差为零的窗口无效），分别向后和向前找出相关
系数最大和最小的窗口，以及当前位置与最大处之间相关系数最小的窗口，报告它们与
当前位置的间隔行数和其间的成交量总和。相关系数相同时取离当前位置最近的窗口。
无法计算的位置为 NaN。

参数
----------
prices : numpy.ndarray
    一维 float64 价格序列。
volumes : numpy.ndarray
    一维 float64 成交量序列，长度与 prices 相同。
window_size : int
    窗口长度，必须大于 0。

返回值
-------
tuple
    (结果数组, 列名列表)：结果数组形状为 (len(prices), 12)，列名列表给出 12 列的中文名称，
    依次为向后的最大、最小、之间最小处的间隔行数与成交量总和，以及向前的相应 6 列。

示例
-------
>>> import numpy as np
>>> from lumora import local_correlation
>>> prices = np.sin(np.arange(60) / 3.0) + np.arange(60) * 0.01
>>> volumes = np.ones(60)
>>> values, names = local_correlation(prices, volumes, 5)
>>> values.shape, len(names)
((60, 12), 12)
)";
}  // namespace doc
}  // namespace

// The matrices take SciPy's dsyrk for their complete columns, looked up here (with the
// interpreter lock) before the kernel runs without it; without SciPy's BLAS every pair is walked.
template <auto kKernel>
auto with_scipy_dsyrk() {
  // kKernel is a template parameter, so each matrix kernel gets its own captureless lambda. Each
  // one has the binding's four Python arguments and appends the dsyrk pointer.
  return [](MatrixView<const double> data, const std::optional<std::string>& method,
            std::optional<std::uint32_t> min_periods, std::optional<std::uint32_t> max_workers) {
    // Called on every invocation. The pointer it returns, including the case with no SciPy BLAS,
    // is handed unchanged to the kernel as its last argument.
    matrix::DsyrkFn* dsyrk = blas_dsyrk();
    // Omitted arguments reach the kernel as empty optionals. No default for method, min_periods or
    // max_workers is filled in here.
    return without_gil([&] { return kKernel(data, method, min_periods, max_workers, dsyrk); });
  };
}

// Both correlation matrices share this wrapper and argument list; only the kernel template
// argument differs.
const Function fast_correlation_matrix = define(
    "fast_correlation_matrix", doc::kFastCorrelationMatrix,
    with_scipy_dsyrk<&matrix::fast_correlation_matrix>(), required<F64Mat>("data"),
    optional<Opt<Str>>("method"), optional<Opt<Count>>("min_periods"),
    optional<Opt<Count>>("max_workers"));

// Same binding as fast_correlation_matrix, with the v2 kernel.
const Function fast_correlation_matrix_v2 = define(
    "fast_correlation_matrix_v2", doc::kFastCorrelationMatrixV2,
    with_scipy_dsyrk<&matrix::fast_correlation_matrix_v2>(), required<F64Mat>("data"),
    optional<Opt<Str>>("method"), optional<Opt<Count>>("min_periods"),
    optional<Opt<Count>>("max_workers"));

// axis and drop_na reach the kernel as optionals. Values of axis other than 0 are not rejected
// here.
const Function dataframe_corrwith = bind<&matrix::dataframe_corrwith>(
    "dataframe_corrwith", doc::kDataframeCorrwith, required<F64Mat>("df1"), required<F64Mat>("df2"),
    optional<Opt<Int64>>("axis"), optional<Opt<Bool>>("drop_na"));

// The column names come back as a list (the values as a float64 matrix).
const Function local_correlation = define(
    "local_correlation", doc::kLocalCorrelation, returns("tuple[NDArray[np.float64], list[str]]"),
    [](VectorView<const double> prices, VectorView<const double> volumes,
       std::uint32_t window_size) {
      // The kernel's pair is unpacked only after the lock is taken back, since converting it
      // builds Python objects.
      auto [values, names] =
          without_gil([&] { return matrix::local_correlation(prices, volumes, window_size); });
      // The values become a float64 array and the names a Python list, returned as a 2-tuple in
      // that order. For 60 prices and a window of 5, the help text expects a 60×12 array and 12
      // names.
      return as_tuple(std::move(values), as_list(std::move(names)));
    },
    required<F64Vec>("prices"), required<F64Vec>("volumes"), required<Count>("window_size"));

}  // namespace lumora::bindings
