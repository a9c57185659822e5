// Bindings of the difference-matrix eigenvalue functions.
#include "kernels/matrix/eigen_analysis.hpp"

#include "frame/lapack.hpp"
#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
constexpr const char* kAnalysis = R"(计算 237 行矩阵每一列的差值矩阵特征值的模。

对每一列 x 构造 237×237 的反对称差值矩阵 D[i][j] = x[i] - x[j]，计算其全部特征值，
取模后按从大到小排序，作为结果的对应列。各列并行计算。
D 的秩至多为 2：每列结果的前两个值相等（为 sqrt(237 * sum((x - mean(x))**2))），
其余为 0。含 NaN 或无穷值的列结果为 NaN。

参数
----------
matrix : numpy.ndarray
    二维 float64 数组，必须恰好有 237 行（例如一天的分钟数据），每列一个序列。

返回值
-------
numpy.ndarray
    形状为 (237, 列数) 的 float64 数组，每列为该列差值矩阵特征值的模（降序）。

示例
-------
>>> import numpy as np
>>> from lumora import matrix_eigenvalue_analysis
>>> data = np.random.default_rng(0).standard_normal((237, 3))
>>> matrix_eigenvalue_analysis(data).shape
(237, 3)
)";

constexpr const char* kAnalysisOptimized = R"(计算 237 行矩阵每一列的差值矩阵特征值的模（优化版）。

结果与 matrix_eigenvalue_analysis 完全相同：每一列构造反对称差值矩阵
D[i][j] = x[i] - x[j]，特征值取模后降序排列。

参数
----------
matrix : numpy.ndarray
    二维 float64 数组，必须恰好有 237 行。

返回值
-------
numpy.ndarray
    形状为 (237, 列数) 的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import matrix_eigenvalue_analysis_optimized
>>> data = np.random.default_rng(0).standard_normal((237, 3))
>>> matrix_eigenvalue_analysis_optimized(data).shape
(237, 3)
)";

constexpr const char* kAnalysisModified = R"(计算每一列的修正差值矩阵的特征值，按绝对值降序排列。

对长度为 m 的列 x 构造 m×m 矩阵：上三角为 x[i] - x[j]，下三角为 |x[i] - x[j]|，
对角线为 0，计算其全部特征值。虚部绝对值小于 1e-10 的特征值取其实部（可为负），
否则取其模；非有限值或绝对值不小于 1e15 的值记为 0。结果按绝对值从大到小稳定排序。
含 NaN 或无穷值的列结果全为 NaN，常数列结果全为 0。各列并行计算。

参数
----------
matrix : numpy.ndarray
    二维 float64 数组（m 行 n 列，均不为 0），每列一个序列。

返回值
-------
numpy.ndarray
    形状为 (m, n) 的 float64 数组。

示例
-------
>>> import numpy as np
>>> from lumora import matrix_eigenvalue_analysis_modified
>>> data = np.cumsum(np.random.default_rng(0).standard_normal((50, 4)), axis=0)
>>> matrix_eigenvalue_analysis_modified(data).shape
(50, 4)
)";

constexpr const char* kAnalysisModifiedUltra =
    R"(按列计算修正差值矩阵的特征值（分档加速版，含超时与过滤）。

与 matrix_eigenvalue_analysis_modified 计算同一量，但按行数分档：
不超过 100 行时用与 matrix_eigenvalue_analysis_modified 相同的特征值例程
（平衡 + Hessenberg QR）计算全部特征值，结果与机器速度和负载无关；101 至 200 行时用基于标准差和极差的近似公式；201 至 250 行时取首、中、尾各 15 个点
共 45 个点的样本矩阵计算特征值并拉伸到 m 个值；超过 250 行的列跳过（NaN）。
含 NaN 或无穷值的列为 NaN；取值变化少于 3 次或常数列为 0。
print_stats 为 True 时，计算结束后向标准输出打印成功与各类过滤的列数统计。

参数
----------
matrix : numpy.ndarray
    二维 float64 数组（m 行 n 列，均不为 0），每列一个序列。
print_stats : bool, 可选
    是否打印统计信息，默认 False。

返回值
-------
numpy.ndarray
    形状为 (m, n) 的 float64 数组，每列按绝对值降序（公式档按公式顺序）。

示例
-------
>>> import numpy as np
>>> from lumora import matrix_eigenvalue_analysis_modified_ultra
>>> data = np.cumsum(np.random.default_rng(0).standard_normal((237, 4)), axis=0)
>>> matrix_eigenvalue_analysis_modified_ultra(data).shape
(237, 4)
)";
}  // namespace doc

// The statistics block goes straight to the process's standard output; text that Python code
// printed before the call is flushed first so that it comes out in order.
void flush_python_stdout() {
  // PySys_GetObject returns a borrowed reference, so out is never released here. A missing or None
  // sys.stdout leaves nothing to flush.
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) return;
  // Calls sys.stdout.flush() with no arguments. It returns a new reference on success, or null
  // with an exception set.
  PyObject* result = PyObject_CallMethod(out, "flush", nullptr);
  if (result == nullptr) {
    PyErr_Clear();  // an unflushable stream does not stop the computation
  } else {
    // Releases the new reference returned by the flush call.
    Py_DECREF(result);
  }
}
}  // namespace

// The two plain analyses need no LAPACK table, so they are bound directly to their kernels.
const Function matrix_eigenvalue_analysis = bind<&matrix::matrix_eigenvalue_analysis>(
    "matrix_eigenvalue_analysis", doc::kAnalysis, required<F64Mat>("matrix"));

const Function matrix_eigenvalue_analysis_optimized =
    bind<&matrix::matrix_eigenvalue_analysis_optimized>("matrix_eigenvalue_analysis_optimized",
                                                        doc::kAnalysisOptimized,
                                                        required<F64Mat>("matrix"));

// The next two need SciPy's LAPACK, looked up here (with the interpreter lock) before the kernel
// runs without it.
const Function matrix_eigenvalue_analysis_modified = define(
    "matrix_eigenvalue_analysis_modified", doc::kAnalysisModified,
    [](MatrixView<const double> m) {
      // Only a reference to the routine table is taken, and the kernel call below captures it. The
      // table is resolved while the lock is still held.
      const matrix::LapackRoutines& lapack = lapack_routines();
      return without_gil([&] { return matrix::matrix_eigenvalue_analysis_modified(m, lapack); });
    },
    required<F64Mat>("matrix"));

const Function matrix_eigenvalue_analysis_modified_ultra = define(
    "matrix_eigenvalue_analysis_modified_ultra", doc::kAnalysisModifiedUltra,
    [](MatrixView<const double> m, bool print_stats) {
      const matrix::LapackRoutines& lapack = lapack_routines();
      // The flush runs before the lock is released because it calls into Python. Without
      // print_stats nothing is printed, so the flush is skipped.
      if (print_stats) flush_python_stdout();
      // The kernel prints its statistics during this call, after the flush, so text that Python
      // printed earlier comes out first.
      return without_gil([&] {
        // print_stats is also handed to the kernel, which decides whether to print. The binding's
        // default for it is false.
        return matrix::matrix_eigenvalue_analysis_modified_ultra(m, print_stats, lapack);
      });
    },
    required<F64Mat>("matrix"), optional<Bool>("print_stats", false));

}  // namespace lumora::bindings
