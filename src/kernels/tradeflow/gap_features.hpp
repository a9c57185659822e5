// Time-gap and price-position features of the units (trades or orders) of one volume group.
// Each unit is compared with the other units of its group, or only those on its own side or on
// the other side: the nearest time gap, the mean of the nearest 1 % ... 50 % of the gaps, the mean
// of all gaps, and where its price falls among the lowest 10 % ... 100 % of their prices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumora::tradeflow::detail {

inline constexpr std::size_t kGapColumns = 22;

// Which units of the group a unit is compared with.
enum class Compare { kSame, kDiff, kAll };
Compare parse_compare(const std::string& use_flag);

// Side of a unit: the buy (bid) list, the sell (ask) list, or neither. A unit on neither side is
// compared like a sell but belongs to neither list.
enum class Side : std::uint8_t { kBuy, kSell, kNeither };

struct Unit {
  double time;   // seconds, finite
  double price;  // not NaN
  Side side;
};

// The 22 column names, in column order.
std::vector<std::string> gap_column_names();

// Computes the feature rows of one volume group. rows[u] points to unit u's 22 output values;
// rows of units that have too few comparison units are left untouched.
void group_features(const std::vector<Unit>& group, Compare compare, std::size_t min_count,
                    const std::vector<double*>& rows);

}  // namespace lumora::tradeflow::detail
