// Correlation matrices and column-wise correlation. The sums of every pair run in the lane
// routines (pearson_lanes), which process a few pairs side by side with the scalar order of each.
#include "correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "kernels/matrix/pearson_lanes.hpp"

namespace lumora::matrix {
namespace {

using lanes::kWidth;

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// r = sxy / (sqrt(syy) * sqrt(sxx)), NaN when either variance sum is below epsilon. Not clamped.
double pearson(double sxx, double syy, double sxy) {
  if (sxx < kEpsilon || syy < kEpsilon) return kNaN;
  return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

enum class Variant { kRowLists, kCompensated };

// One column's present values in ascending row order, with their offsets into the panel layout.
struct ColumnValues {
  std::vector<double> values;
  std::vector<std::size_t> offsets;  // row * kWidth
  std::size_t count = 0;             // 0 when the column has fewer than min_periods values
};

// The data copied into panels of kWidth columns: panel g holds columns g*kWidth … g*kWidth+3 row
// by row (element (r, l) at r*kWidth + l), NaN beyond the last column. One panel is a contiguous
// stream, so walking the rows of a column pair reads memory in order.
struct Panels {
  std::size_t rows = 0;
  std::size_t count = 0;
  std::unique_ptr<double[]> data;
  const double* panel(std::size_t g) const { return data.get() + g * rows * kWidth; }
};

// Chunk of x columns handled together against one panel, so the panel is reused from cache.
constexpr std::size_t kColumnChunk = 16;

void correlation_matrix_on(ThreadPool& pool, MatrixView<const double> data,
                           std::uint32_t min_periods, Variant variant, OwnedMatrix& result) {
  const auto rows = static_cast<std::size_t>(data.rows());
  const auto cols = static_cast<std::size_t>(data.cols());
  const std::size_t panel_count = (cols + kWidth - 1) / kWidth;

  Panels panels;
  panels.rows = rows;
  panels.count = panel_count;
  panels.data.reset(new double[panel_count * rows * kWidth]);
  std::vector<ColumnValues> columns(cols);

  // Column pass: copy each panel and list the present values of its columns.
  pool.parallel_for(panel_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      double* out = panels.data.get() + g * rows * kWidth;
      for (std::size_t l = 0; l < kWidth; ++l) {
        const std::size_t j = g * kWidth + l;
        if (j >= cols) {
          for (std::size_t r = 0; r < rows; ++r) out[r * kWidth + l] = kNaN;
          continue;
        }
        const VectorView<const double> col = data.col(static_cast<std::ptrdiff_t>(j));
        ColumnValues& cv = columns[j];
        for (std::size_t r = 0; r < rows; ++r) {
          const double v = col[static_cast<std::ptrdiff_t>(r)];
          out[r * kWidth + l] = v;
          if (!std::isnan(v)) {
            cv.values.push_back(v);
            cv.offsets.push_back(r * kWidth);
          }
        }
        if (cv.values.size() < min_periods) {
          cv.values.clear();
          cv.offsets.clear();
          cv.values.shrink_to_fit();
          cv.offsets.shrink_to_fit();
        }
        cv.count = cv.values.size();
      }
    }
  });

  // Pair pass. A task is a chunk of x columns against one panel; every pair (i, j) with i < j is
  // computed by exactly one task and written to its two cells.
  struct Task {
    std::size_t first_i, last_i, panel;
  };
  std::vector<Task> tasks;
  for (std::size_t c0 = 0; c0 + 1 < cols; c0 += kColumnChunk) {
    const std::size_t c1 = std::min(cols - 1, c0 + kColumnChunk);
    for (std::size_t g = (c0 + 1) / kWidth; g < panel_count; ++g) tasks.push_back({c0, c1, g});
  }
  const double block = variant == Variant::kRowLists ? 64.0 : 1024.0;
  pool.parallel_for(tasks.size(), [&](std::size_t begin, std::size_t end) {
    lanes::GroupSums sums;
    for (std::size_t k = begin; k < end; ++k) {
      const Task& task = tasks[k];
      const std::size_t j0 = task.panel * kWidth;
      for (std::size_t i = task.first_i; i < task.last_i && i < j0 + kWidth - 1; ++i) {
        const ColumnValues& x = columns[i];
        if (x.count == 0) continue;  // too few values: its pairs stay NaN
        lanes::PanelPass pass;
        pass.x_values = x.values.data();
        pass.offsets = x.offsets.data();
        pass.n = x.count;
        pass.panel = panels.panel(task.panel);
        pass.kahan_means = variant == Variant::kCompensated;
        for (std::size_t l = 0; l < kWidth; ++l) {
          const std::size_t j = j0 + l;
          const bool complete = j < cols && x.count == rows && columns[j].count == rows;
          pass.block[l] = variant == Variant::kCompensated && complete ? lanes::kOneBlock : block;
        }
        lanes::panel_pairs(pass, sums);
        for (std::size_t l = 0; l < kWidth; ++l) {
          const std::size_t j = j0 + l;
          if (j <= i || j >= cols || columns[j].count == 0) continue;
          const double c = sums.count[l];
          const double least = variant == Variant::kRowLists ? 1.0 : 2.0;
          if (c < static_cast<double>(min_periods) || c < least) continue;
          const double r = pearson(sums.sxx[l], sums.syy[l], sums.sxy[l]);
          result(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(j)) = r;
          result(static_cast<std::ptrdiff_t>(j), static_cast<std::ptrdiff_t>(i)) = r;
        }
      }
    }
  });
}

OwnedMatrix correlation_matrix(MatrixView<const double> data,
                               const std::optional<std::string>& method,
                               std::optional<std::uint32_t> min_periods_arg,
                               std::optional<std::uint32_t> max_workers_arg, Variant variant) {
  if (method && *method != "pearson") {
    throw ValueError("目前只支持'pearson'相关系数计算方法");
  }
  const std::uint32_t min_periods = min_periods_arg.value_or(1);
  const std::uint32_t max_workers = max_workers_arg.value_or(10);
  if (static_cast<std::uint64_t>(data.rows()) < min_periods) {
    throw ValueError("样本数量少于最小需求");
  }

  const std::ptrdiff_t p = data.cols();
  OwnedMatrix result(p, p, kNaN);
  for (std::ptrdiff_t i = 0; i < p; ++i) result(i, i) = 1.0;
  if (p < 2) return result;

  ThreadPool& shared = shared_pool();
  if (max_workers == 0 || max_workers >= shared.size()) {
    correlation_matrix_on(shared, data, min_periods, variant, result);
    return result;
  }
  std::unique_ptr<ThreadPool> dedicated;
  try {
    dedicated = std::make_unique<ThreadPool>(max_workers);
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("创建线程池失败: ") + e.what());
  }
  correlation_matrix_on(*dedicated, data, min_periods, variant, result);
  return result;
}

}  // namespace

OwnedMatrix fast_correlation_matrix(MatrixView<const double> data,
                                    const std::optional<std::string>& method,
                                    std::optional<std::uint32_t> min_periods,
                                    std::optional<std::uint32_t> max_workers) {
  return correlation_matrix(data, method, min_periods, max_workers, Variant::kRowLists);
}

OwnedMatrix fast_correlation_matrix_v2(MatrixView<const double> data,
                                       const std::optional<std::string>& method,
                                       std::optional<std::uint32_t> min_periods,
                                       std::optional<std::uint32_t> max_workers) {
  return correlation_matrix(data, method, min_periods, max_workers, Variant::kCompensated);
}

std::vector<double> dataframe_corrwith(MatrixView<const double> df1, MatrixView<const double> df2,
                                       std::optional<std::int64_t> axis,
                                       std::optional<bool> drop_na_arg) {
  if (axis && *axis != 0) throw ValueError("当前仅支持按列计算相关系数(axis=0)");
  if (df1.rows() != df2.rows()) throw ValueError("两个数据框的行数必须相同");
  const bool drop_na = drop_na_arg.value_or(true);
  const auto rows = static_cast<std::size_t>(df1.rows());
  const auto k_cols = static_cast<std::size_t>(std::min(df1.cols(), df2.cols()));
  std::vector<double> result(k_cols, kNaN);

  std::unique_ptr<ThreadPool> pool;
  try {
    pool = std::make_unique<ThreadPool>(std::min<std::size_t>(logical_processors(), 10));
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("线程池创建失败: ") + e.what());
  }
  const std::size_t groups = (k_cols + kWidth - 1) / kWidth;
  // Two adjacent groups per task share the cache lines of row-major input.
  pool->parallel_for(
      groups,
      [&](std::size_t begin, std::size_t end) {
        lanes::GroupSums sums;
        for (std::size_t g = begin; g < end; ++g) {
          const std::size_t k0 = g * kWidth;
          const auto k0i = static_cast<std::ptrdiff_t>(k0);
          lanes::ColumnPass pass;
          pass.x_base = reinterpret_cast<const char*>(rows ? &df1(0, k0i) : df1.data());
          pass.x_row_step = df1.row_stride_bytes();
          pass.x_lane_step = df1.col_stride_bytes();
          pass.y_base = reinterpret_cast<const char*>(rows ? &df2(0, k0i) : df2.data());
          pass.y_row_step = df2.row_stride_bytes();
          pass.y_lane_step = df2.col_stride_bytes();
          pass.rows = rows;
          pass.lanes = std::min(kWidth, k_cols - k0);
          pass.block = 32.0;
          lanes::column_pairs(pass, sums);
          for (std::size_t l = 0; l < pass.lanes; ++l) {
            const double c = sums.count[l];
            if (c < 2.0) continue;
            if (!drop_na && c < static_cast<double>(rows)) continue;
            result[k0 + l] = pearson(sums.sxx[l], sums.syy[l], sums.sxy[l]);
          }
        }
      },
      2);
  return result;
}

}  // namespace lumora::matrix
