// An index of order-book rows for the retreat-advance scans: rows grouped by price level, each
// level sorted by time, so that "first row (in array order) near this price and within this time
// span" and "row near this price closest in time" cost a few binary searches instead of a pass
// over the whole book. Every answer equals the one a scan of the rows in array order gives.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kernels/common/views.hpp"
#include "kernels/tradeflow/range_queries.hpp"

namespace lumora::tradeflow::detail {

class BookIndex {
 public:
  // Indexes the rows whose time and price are not NaN and, when `min_volume` is given, whose
  // volume is at least that.
  BookIndex(VectorView<const double> times, VectorView<const double> prices,
            VectorView<const double> volumes, std::optional<double> min_volume);

  // All three answer kNoRow when no row qualifies; t and p may be infinite.

  // First row in array order with |price - p| < tol and |time - t| <= window.
  std::size_t first_near(double p, double tol, double t, double window) const;
  // First row in array order with |price - p| < tol and from <= time <= to.
  std::size_t first_between(double p, double tol, double from, double to) const;
  // Row with |price - p| < tol whose |time - t| is smallest, the first in array order on ties.
  std::size_t closest_in_time(double p, double tol, double t) const;

 private:
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  // Price levels whose price q satisfies |q - p| < tol (an interval of levels, because q - p
  // rounds monotonically in q for a finite p).
  Range levels_near(double p, double tol) const;
  Range levels_near_finite(double p, double tol) const;
  // First row in array order near the price whose time is not t (t infinite).
  std::size_t first_at_other_time(double p, double tol, double t) const;
  // Rows of a level, as positions into the sorted rows.
  Range level_rows(std::size_t level) const {
    return {level_begin_[level], level_begin_[level + 1]};
  }

  std::vector<double> level_price_;       // ascending distinct prices
  std::vector<std::size_t> level_begin_;  // level i holds sorted rows [begin[i], begin[i+1])
  std::vector<double> sorted_time_;       // rows sorted by (price, time, row)
  std::vector<std::size_t> sorted_row_;
  FirstIndexTree first_row_;  // smallest row number over a range of sorted rows
};

}  // namespace lumora::tradeflow::detail
