// Pearson sums for several column pairs at once. Each lane of a group is one pair and runs the
// same sequential sums a one-pair loop would (rows in ascending order, one addition per kept row),
// so a lane's results are bit-identical to the scalar definition; the lanes only share the walk
// over the rows. A masked row adds an exact +0.0, which leaves a sum started at +0.0 unchanged.
#pragma once

#include <cstddef>

namespace lumora::matrix::lanes {

inline constexpr std::size_t kWidth = 8;

// A block limit that no count reaches: the whole walk is one block.
inline constexpr double kOneBlock = 4611686018427387904.0;  // 2^62

// Per-lane results: the number of kept rows, the means and the accumulated sums of squared and
// crossed deviations.
struct GroupSums {
  double count[kWidth];
  double mean_x[kWidth];
  double mean_y[kWidth];
  double sxx[kWidth];
  double syy[kWidth];
  double sxy[kWidth];
};

// One column x against the kWidth columns of a panel. x is given compactly: its non-NaN values
// `x_values[t]` lie at the panel offsets `offsets[t]` (row * kWidth, ascending rows). The panel
// holds NaN where a value is missing. A row is kept for a lane when that lane's value is not NaN.
// Means are plain or compensated (Kahan) sums divided by the count; the deviation sums restart
// every `block[l]` kept rows of lane l and each block's sums are added to the totals when the block
// ends.
struct PanelPass {
  const double* x_values = nullptr;
  const std::size_t* offsets = nullptr;
  std::size_t n = 0;
  const double* panel = nullptr;
  bool kahan_means = false;
  double block[kWidth] = {kOneBlock, kOneBlock, kOneBlock, kOneBlock,
                          kOneBlock, kOneBlock, kOneBlock, kOneBlock};
};
void panel_pairs(const PanelPass& pass, GroupSums& out);

// kWidth same-numbered columns of two matrices, rows 0 … rows-1. Lane l reads x at
// x_base + r * x_row_step + l * x_lane_step (bytes), and likewise y; lanes at or beyond `lanes`
// are unused. A row is kept when neither value is NaN. Plain means; deviation sums in blocks of
// `block` kept rows.
struct ColumnPass {
  const char* x_base = nullptr;
  std::ptrdiff_t x_row_step = 0;
  std::ptrdiff_t x_lane_step = 0;
  const char* y_base = nullptr;
  std::ptrdiff_t y_row_step = 0;
  std::ptrdiff_t y_lane_step = 0;
  std::size_t rows = 0;
  std::size_t lanes = kWidth;
  double block = kOneBlock;
};
void column_pairs(const ColumnPass& pass, GroupSums& out);

// The same routines compiled for the baseline instruction set only (the dispatching versions
// above pick AVX2 code when the processor has it; both give the same bits).
void panel_pairs_baseline(const PanelPass& pass, GroupSums& out);
void column_pairs_baseline(const ColumnPass& pass, GroupSums& out);

}  // namespace lumora::matrix::lanes
