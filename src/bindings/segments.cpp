// Bindings of the segment and extremum utilities.
#include "kernels/series/segments.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
constexpr const char* kIdentifySegments = R"(为序列中连续相等的值标注段号。

第一个元素的段号为 1，之后每当元素与前一个元素不相等时段号加 1。
比较使用 IEEE 不等判断，因此每个 NaN 都会开启新的一段。

参数
----------
arr : numpy.ndarray
    一维 float64 数组。

返回值
-------
numpy.ndarray
    与输入等长的 int32 数组，每个元素所在的段号；空输入返回空数组。

示例
-------
>>> import numpy as np
>>> from lumora import identify_segments
>>> identify_segments(np.array([1.0, 1.0, 2.0, 2.0, 2.0, 1.0]))
array([1, 1, 2, 2, 2, 3], dtype=int32)
)";

// In the docstring example [4.0, 2.0, 1.0, 3.0], the outer pair (0, 3) gives width 3 times
// min(4.0, 3.0) = 9.0, more than any other pair, so the tuple is (0, 3, 9.0).
constexpr const char* kFindMaxRangeProduct =
    R"(寻找下标对 x < y，使 (y - x) × min(arr[x], arr[y]) 最大。

使用双指针从两端向内收缩，再补充检查所有相邻下标对，时间复杂度为线性。
一侧为 NaN 时取另一侧的值；乘积为 NaN 时不会被选中。并列时取最先达到最大值的一对。

参数
----------
arr : list 或 array_like
    数值序列。

返回值
-------
tuple
    (x, y, max_product)。长度小于 2 时返回 (0, 0, 0.0)；所有乘积都为 NaN 时返回 (0, 0, -inf)。

示例
-------
>>> from lumora import find_max_range_product
>>> find_max_range_product([4.0, 2.0, 1.0, 3.0])
(0, 3, 9.0)
)";

// Docstring example: a > b holds for the first three rows and fails for the last three, so with
// min_length 3 each side gets exactly one segment of length 3 and one coefficient.
constexpr const char* kSegmentAndCorrelate =
    R"(按 a > b 是否成立把两条等长序列切分成若干段，并计算每段内 a 与 b 的皮尔逊相关系数。

每当 a[i] > b[i] 的真假发生翻转就开始新的一段；长度小于 min_length 的段被丢弃，
但它仍然结束前一段。含 NaN 的比较视为“不大于”。段内任一序列方差为 0 的段不产生结果。

参数
----------
a : numpy.ndarray
    一维 float64 数组。
b : numpy.ndarray
    一维 float64 数组，长度须与 a 相同。
min_length : int, 可选
    段的最小长度，默认 10。

返回值
-------
tuple
    (a_greater_corrs, b_greater_corrs)：a 大于 b 的各段相关系数列表，以及其余各段
    （b 大于或等于 a）的相关系数列表，均按段的先后顺序排列。

示例
-------
>>> import numpy as np
>>> from lumora import segment_and_correlate
>>> a = np.array([3.0, 4.0, 6.0, 1.0, 2.0, 4.0])
>>> b = np.array([1.0, 2.0, 3.0, 5.0, 6.0, 7.0])
>>> segment_and_correlate(a, b, 3)
([0.9819805060619659], [0.9819805060619659])
)";

// Docstring example: the symmetric matrix [[4, -1], [-1, 3]] has eigenvalues (7 ± √5) / 2, and the
// larger one, about 4.618, is the rounded value shown.
constexpr const char* kComputeMaxEigenvalue = R"(用幂迭代法求方阵绝对值最大的特征值及其特征向量。

初始向量为各分量均为 1/√n 的单位向量，最多迭代 30 次；相邻两次特征值估计的相对变化
小于 1e-4 时提前停止。A·v 的范数小于 1e-5 时停止并保留当前估计。不报告是否收敛。

参数
----------
matrix : numpy.ndarray
    二维 float64 方阵。

返回值
-------
tuple
    (eigenvalue, eigenvector)：特征值（float）与单位长度的特征向量（float64 数组）。
    0×0 矩阵返回 (0.0, 空数组)。

示例
-------
>>> import numpy as np
>>> from lumora import compute_max_eigenvalue
>>> value, vector = compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))
>>> round(value, 3)
4.618
)";
}  // namespace doc
}  // namespace

const Function identify_segments = bind<&series::identify_segments>(
    "identify_segments", doc::kIdentifySegments, required<F64Vec>("arr"));

// The fields list fixes the order in which RangeProduct's members become the returned tuple,
// matching the (x, y, max_product) form the docstring gives.
const Function find_max_range_product =
    bind<&series::find_max_range_product,
         fields<&series::RangeProduct::x, &series::RangeProduct::y, &series::RangeProduct::product>>(
        "find_max_range_product", doc::kFindMaxRangeProduct, required<FloatSeq>("arr"));

const Function segment_and_correlate = define(
    "segment_and_correlate", doc::kSegmentAndCorrelate, returns("tuple[list[float], list[float]]"),
    [](VectorView<const double> a, VectorView<const double> b, std::uint32_t min_length) {
      // The kernel runs with the interpreter lock released; only the list and tuple building on
      // the return line needs it.
      series::SegmentCorrelations corrs =
          without_gil([&] { return series::segment_and_correlate(a, b, min_length); });
      return as_tuple(as_list(std::move(corrs.a_greater)), as_list(std::move(corrs.b_greater)));
    },
    required<F64Vec>("a"), required<F64Vec>("b"), optional<Count>("min_length", 10));

const Function compute_max_eigenvalue =
    bind<&series::compute_max_eigenvalue,
         fields<&series::Eigenpair::value, &series::Eigenpair::vector>>(
        "compute_max_eigenvalue", doc::kComputeMaxEigenvalue, required<F64Mat>("matrix"));

}  // namespace lumora::bindings
