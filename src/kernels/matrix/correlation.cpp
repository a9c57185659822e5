// Correlation matrices and column-wise correlation. The sums of every pair run in the lane
// routines (pearson_lanes), which process a few pairs side by side with the scalar order of each;
// in the matrices, the pairs of columns without NaN can instead take their crossed sums from one
// BLAS rank-k update.
#include "correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Rows of a block of the deviation sums in the first version's pair walk.
constexpr std::size_t kRowListBlock = 64;

// Columns per step of the passes over complete columns: they walk the rows in order and keep one
// running sum per column, so row-major input is read along its rows.
constexpr std::size_t kColumnBlock = 32;

// Columns [first, last) that contain a NaN get a 1 in `flags`.
void flag_nan_columns(MatrixView<const double> data, std::size_t first, std::size_t last,
                      unsigned char* flags) {
  const auto rows = static_cast<std::size_t>(data.rows());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = first; j < last; ++j) {
      flags[j] |= std::isnan(data(static_cast<std::ptrdiff_t>(r), static_cast<std::ptrdiff_t>(j)));
    }
  }
}

// Complete columns (no NaN) `cols[0 … count-1]` (count ≤ kColumnBlock), centred as the pair walk
// centres them when both columns of a pair are complete (every row is kept, so a column's mean
// and its sum of squared deviations do not depend on the other column): column k's deviations
// x - mean go to out[k * rows …], its sum of squared deviations to sxx[k]. Each column's sums
// run over the rows in ascending order exactly as the pair walk's.
void centre_complete_columns(MatrixView<const double> data, const std::size_t* cols,
                             std::size_t count, Variant variant, double* out, double* sxx) {
  const auto rows = static_cast<std::size_t>(data.rows());
  double sum[kColumnBlock] = {}, comp[kColumnBlock] = {}, mean[kColumnBlock];
  auto at = [&](std::size_t r, std::size_t k) {
    return data(static_cast<std::ptrdiff_t>(r), static_cast<std::ptrdiff_t>(cols[k]));
  };
  if (variant == Variant::kCompensated) {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < count; ++k) {
        const double y = at(r, k) - comp[k];
        const double t = sum[k] + y;
        comp[k] = (t - sum[k]) - y;
        sum[k] = t;
      }
    }
  } else {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < count; ++k) sum[k] += at(r, k);
    }
  }
  const double n = static_cast<double>(rows);
  for (std::size_t k = 0; k < count; ++k) mean[k] = sum[k] / n;

  // The first version adds each block of 64 rows to the total; the second sums complete pairs in
  // one block.
  const std::size_t block = variant == Variant::kCompensated ? rows : kRowListBlock;
  double total[kColumnBlock] = {}, part[kColumnBlock] = {};
  std::size_t in_block = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < count; ++k) {
      const double d = at(r, k) - mean[k];
      out[k * rows + r] = d;
      part[k] += d * d;
    }
    if (++in_block == block) {
      for (std::size_t k = 0; k < count; ++k) {
        total[k] += part[k];
        part[k] = 0.0;
      }
      in_block = 0;
    }
  }
  for (std::size_t k = 0; k < count; ++k) sxx[k] = total[k] + part[k];
}

// The correlations of every pair of complete columns `complete` (original column numbers): the
// columns are centred once and their crossed deviation sums come from one symmetric rank-k update.
// dsyrk runs on the calling thread while `pool` is idle (it may start threads of its own; the
// pool's workers wait for the next job meanwhile), so the two never compete for the cores.
void complete_pairs(ThreadPool& pool, MatrixView<const double> data,
                    const std::vector<std::size_t>& complete, Variant variant, DsyrkFn* dsyrk,
                    OwnedMatrix& result) {
  const auto rows = static_cast<std::size_t>(data.rows());
  const std::size_t m = complete.size();
  std::unique_ptr<double[]> centred(new double[rows * m]);
  std::vector<double> sxx(m);
  pool.parallel_for((m + kColumnBlock - 1) / kColumnBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t k0 = g * kColumnBlock;
      centre_complete_columns(data, complete.data() + k0, std::min(kColumnBlock, m - k0), variant,
                              centred.get() + k0 * rows, sxx.data() + k0);
    }
  });

  std::unique_ptr<double[]> cross(new double[m * m]);
  char uplo = 'U', trans = 'T';
  int n = static_cast<int>(m), k = static_cast<int>(rows), lda = k, ldc = n;
  double alpha = 1.0, beta = 0.0;
  dsyrk(&uplo, &trans, &n, &k, &alpha, centred.get(), &lda, &beta, cross.get(), &ldc);
  centred.reset();

  pool.parallel_for(m, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const auto jb = static_cast<std::ptrdiff_t>(complete[b]);
      for (std::size_t a = 0; a < b; ++a) {
        const auto ja = static_cast<std::ptrdiff_t>(complete[a]);
        const double r = pearson(sxx[a], sxx[b], cross[a + b * m]);  // upper triangle
        result(ja, jb) = r;
        result(jb, ja) = r;
      }
    }
  });
}

void correlation_matrix_on(ThreadPool& pool, MatrixView<const double> data,
                           std::uint32_t min_periods, Variant variant, DsyrkFn* dsyrk,
                           OwnedMatrix& result) {
  const auto rows = static_cast<std::size_t>(data.rows());
  const auto cols = static_cast<std::size_t>(data.cols());

  // Columns in walking order: with the rank-k update, the columns that have NaN come first and
  // only pairs with at least one of them are walked; the pairs of complete columns (the columns
  // after them) are formed at once. Without it, every pair is walked in the original order.
  std::vector<std::size_t> order(cols);
  for (std::size_t j = 0; j < cols; ++j) order[j] = j;
  std::size_t walked = cols;  // pairs (i, j) are walked for walking positions i < walked
  const bool fits_blas = rows >= 2 && rows <= static_cast<std::size_t>(INT32_MAX) &&
                         cols <= static_cast<std::size_t>(INT32_MAX);
  if (dsyrk != nullptr && fits_blas) {
    std::vector<unsigned char> incomplete(cols, 0);
    pool.parallel_for(
        (cols + kColumnBlock - 1) / kColumnBlock, [&](std::size_t begin, std::size_t end) {
          for (std::size_t g = begin; g < end; ++g) {
            const std::size_t j0 = g * kColumnBlock;
            flag_nan_columns(data, j0, std::min(cols, j0 + kColumnBlock), incomplete.data());
          }
        });
    std::vector<std::size_t> complete;
    std::size_t pos = 0;
    for (std::size_t j = 0; j < cols; ++j) {
      if (incomplete[j]) order[pos++] = j;
    }
    for (std::size_t j = 0; j < cols; ++j) {
      if (!incomplete[j]) complete.push_back(j);
    }
    if (complete.size() >= 2) {
      std::copy(complete.begin(), complete.end(), order.begin() + static_cast<std::ptrdiff_t>(pos));
      walked = pos;
      complete_pairs(pool, data, complete, variant, dsyrk, result);
    } else {
      for (std::size_t j = 0; j < cols; ++j) order[j] = j;
    }
  }
  if (walked == 0) return;

  const std::size_t panel_count = (cols + kWidth - 1) / kWidth;
  Panels panels;
  panels.rows = rows;
  panels.count = panel_count;
  panels.data.reset(new double[panel_count * rows * kWidth]);
  std::vector<ColumnValues> columns(cols);

  // Column pass: copy each panel and list the present values of its columns (columns that are
  // never walked as x only need their count).
  pool.parallel_for(panel_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      double* out = panels.data.get() + g * rows * kWidth;
      for (std::size_t l = 0; l < kWidth; ++l) {
        const std::size_t j = g * kWidth + l;
        if (j >= cols) {
          for (std::size_t r = 0; r < rows; ++r) out[r * kWidth + l] = kNaN;
          continue;
        }
        const VectorView<const double> col = data.col(static_cast<std::ptrdiff_t>(order[j]));
        ColumnValues& cv = columns[j];
        if (j >= walked) {
          for (std::size_t r = 0; r < rows; ++r)
            out[r * kWidth + l] = col[static_cast<std::ptrdiff_t>(r)];
          cv.count = rows;
          continue;
        }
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

  // Pair pass. A task is a chunk of x columns against one panel; every walked pair (i, j) with
  // i < j (walking positions) is computed by exactly one task and written to its two cells.
  struct Task {
    std::size_t first_i, last_i, panel;
  };
  std::vector<Task> tasks;
  const std::size_t x_end = std::min(walked, cols - 1);
  for (std::size_t c0 = 0; c0 < x_end; c0 += kColumnChunk) {
    const std::size_t c1 = std::min(x_end, c0 + kColumnChunk);
    for (std::size_t g = (c0 + 1) / kWidth; g < panel_count; ++g) tasks.push_back({c0, c1, g});
  }
  const double block = variant == Variant::kRowLists ? static_cast<double>(kRowListBlock) : 1024.0;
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
          const auto oi = static_cast<std::ptrdiff_t>(order[i]);
          const auto oj = static_cast<std::ptrdiff_t>(order[j]);
          result(oi, oj) = r;
          result(oj, oi) = r;
        }
      }
    }
  });
}

OwnedMatrix correlation_matrix(MatrixView<const double> data,
                               const std::optional<std::string>& method,
                               std::optional<std::uint32_t> min_periods_arg,
                               std::optional<std::uint32_t> max_workers_arg, Variant variant,
                               DsyrkFn* dsyrk) {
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
    correlation_matrix_on(shared, data, min_periods, variant, dsyrk, result);
    return result;
  }
  std::unique_ptr<ThreadPool> dedicated;
  try {
    dedicated = std::make_unique<ThreadPool>(max_workers);
  } catch (const std::system_error& e) {
    throw RuntimeError(std::string("创建线程池失败: ") + e.what());
  }
  correlation_matrix_on(*dedicated, data, min_periods, variant, dsyrk, result);
  return result;
}

}  // namespace

OwnedMatrix fast_correlation_matrix(MatrixView<const double> data,
                                    const std::optional<std::string>& method,
                                    std::optional<std::uint32_t> min_periods,
                                    std::optional<std::uint32_t> max_workers, DsyrkFn* dsyrk) {
  return correlation_matrix(data, method, min_periods, max_workers, Variant::kRowLists, dsyrk);
}

OwnedMatrix fast_correlation_matrix_v2(MatrixView<const double> data,
                                       const std::optional<std::string>& method,
                                       std::optional<std::uint32_t> min_periods,
                                       std::optional<std::uint32_t> max_workers, DsyrkFn* dsyrk) {
  return correlation_matrix(data, method, min_periods, max_workers, Variant::kCompensated, dsyrk);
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
