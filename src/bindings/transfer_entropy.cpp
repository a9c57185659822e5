// Binding of the transfer entropy between two series.
#include "kernels/dynamics/transfer_entropy.hpp"

#include "frame/registry.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// Tracing the first example through the formula: both series get labels 1, 1, 2, 2, and with k = 1
// the pairs are (1,1), (1,2), (2,2). The target counts are M(1) = 1 and M(2) = 2, so the terms are
// 0, -1/3 and -2/3, summing to -1.0.
constexpr const char* kTransferEntropy =
    R"doc(计算源序列 x_ 滞后 k 步对目标序列 y_ 的传递熵（以 2 为底）。

两个序列各自离散化为 c 个等频秩类（标签 1 … c）：按数值升序稳定排序（相等的值保持位置顺序），
排序后的位置切成 c 段，每段 len // c 个，最后一段包含余下的全部位置；序列长度小于 c 时所有位置
都是第 c 类。对 t = k … n-1（n 为 x_ 的长度，N = n - k 个时刻），统计源标签 X[t-k] 与目标标签
Y[t] 的组合次数 J(a, b) 和目标标签次数 M(v)，结果为
Σ (J(a, b) / N) · log2(J(a, b)² / (M(a) · M(b)))。
若某个源标签从未作为目标标签出现，结果为 -inf；k >= n 时返回 0.0。

参数
----------
x_ : array_like
    源序列，不含 NaN。
y_ : array_like
    目标序列，不含 NaN，长度不小于 x_（秩类按其全部元素划分，计数只用前 n 个时刻）。
k : int
    滞后步数（非负整数）。
c : int
    秩类数量，至少为 1。

返回值
-------
float
    传递熵，可能为负数、0.0 或 -inf。

示例
-------
>>> from lumora import transfer_entropy
>>> transfer_entropy([1, 2, 3, 4], [1, 2, 3, 4], 1, 2)
-1.0
>>> transfer_entropy([1, 2, 3, 4], [1, 2, 3, 4], 0, 2)
0.0
)doc";
}  // namespace doc
}  // namespace

// For k and c, Count refuses floats, negatives and anything of 2**32 or more. For x_ and y_,
// FloatSeqView reads a one-dimensional float64 array in place and copies any other sequence.
const Function transfer_entropy = bind<&dynamics::transfer_entropy>(
    "transfer_entropy", doc::kTransferEntropy, required<FloatSeqView>("x_"),
    required<FloatSeqView>("y_"), required<Count>("k"), required<Count>("c"));

}  // namespace lumora::bindings
