// Time-gap and price-percentile features of trades and orders: input checks, trade records and
// order summaries as units, volume groups, and the assembly of the result rows.
#include "gap_percentile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kernels/common/errors.hpp"
#include "kernels/common/flat_tables.hpp"
#include "kernels/tradeflow/gap_features.hpp"
#include "kernels/common/radix_sort.hpp"

namespace lumora::tradeflow {
namespace {

using detail::kGapColumns;
using detail::Side;
using detail::Unit;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kOrderColumns = kGapColumns + 5;
constexpr std::size_t kNoOrder = static_cast<std::size_t>(-1);

void require_rows(const char* name, std::ptrdiff_t length, std::ptrdiff_t rows) {
  if (length < rows) {
    throw ValueError(std::string(name) + " 的长度 (" + std::to_string(length) +
                     ") 小于 volume 的长度 (" + std::to_string(rows) + ")");
  }
}

void check_trade_arrays(VectorView<const double> volume, VectorView<const double> exchtime,
                        VectorView<const double> price, VectorView<const std::int32_t> flag) {
  if (volume.size() == 0) throw ValueError("输入数组不能为空");
  require_rows("exchtime", exchtime.size(), volume.size());
  require_rows("price", price.size(), volume.size());
  require_rows("flag", flag.size(), volume.size());
}

Side side_of_flag(std::int32_t flag) {
  return flag == 66 ? Side::kBuy : flag == 83 ? Side::kSell : Side::kNeither;
}

LabelledArray empty_result(std::ptrdiff_t rows, std::size_t columns) {
  LabelledArray out;
  out.values = NativeArray<double>::matrix(static_cast<std::size_t>(rows), columns);
  std::fill_n(out.values.data(), out.values.size(), kNaN);
  out.names = detail::gap_column_names();
  if (columns == kOrderColumns) {
    for (const char* name : {"订单编号", "买单标识", "订单总量", "订单时间", "订单价格"}) {
      out.names.push_back(name);
    }
  }
  return out;
}

// Order summaries, one per key, in order of first appearance.
struct Summary {
  std::int64_t number;
  std::int32_t flag;  // the record flag of the key (first function)
  Side side;
  double volume;
  double price;  // volume-weighted mean price
  double time;   // latest record time (seconds); NaN times are passed over
  std::size_t next_with_number = kNoOrder;
};

// Positions of order numbers in order of first appearance. Order numbers are handed out in
// rising order and a record mostly touches orders entered shortly before it, so the numbers that
// arrive in rising order are kept in a sorted array, searched backwards from its end (recent
// numbers are a few steps away, in cache). The rest go to a hash index. A hash index alone is
// probed at a random place for every record, and as a day grows the index outgrows the caches
// and each probe gets slower: the cost grew faster than the number of records.
class NumberIndex {
 public:
  // Position of `number`, the next position when it is new; second is true if it was new.
  std::pair<std::size_t, bool> insert(std::int64_t number) {
    if (rising_.empty() || number > rising_.back().number) {
      rising_.push_back({number, size_});
      return {size_++, true};
    }
    // Keys at [hi, end) are above `number`; gallop back to a key at or below it.
    std::size_t hi = rising_.size();
    std::size_t lo = 0;
    for (std::size_t step = 1; step <= hi; step *= 2) {
      if (rising_[hi - step].number <= number) {
        lo = hi - step;
        break;
      }
      hi -= step;
    }
    const auto it = std::lower_bound(rising_.begin() + static_cast<std::ptrdiff_t>(lo),
                                     rising_.begin() + static_cast<std::ptrdiff_t>(hi), number,
                                     [](const Entry& e, std::int64_t v) { return e.number < v; });
    if (it != rising_.begin() + static_cast<std::ptrdiff_t>(hi) && it->number == number) {
      return {it->position, false};
    }
    const auto [slot, inserted] = others_.insert(number);
    if (inserted) other_positions_.push_back(size_++);
    return {other_positions_[slot], inserted};
  }

 private:
  struct Entry {
    std::int64_t number;
    std::size_t position;
  };
  std::vector<Entry> rising_;
  DenseIndex others_;
  std::vector<std::size_t> other_positions_;
  std::size_t size_ = 0;
};

class SummaryTable {
 public:
  explicit SummaryTable(bool keyed_by_flag) : keyed_by_flag_(keyed_by_flag) {}

  // Merges one record into the summary of its key and returns that summary's index.
  std::size_t merge(std::int64_t number, std::int32_t flag, Side side, double volume, double price,
                    double time) {
    const auto [slot, inserted] = numbers_.insert(number);
    if (inserted) first_.push_back(kNoOrder);
    std::size_t* link = &first_[slot];
    while (*link != kNoOrder && keyed_by_flag_ && summaries_[*link].flag != flag) {
      link = &summaries_[*link].next_with_number;
    }
    if (*link == kNoOrder) {
      const std::size_t created = summaries_.size();
      *link = created;  // before the push_back, which may move the summaries
      summaries_.push_back({number, flag, side, volume, price, time});
      return created;
    }
    Summary& s = summaries_[*link];
    s.price = (volume * price + s.volume * s.price) / (s.volume + volume);
    s.volume = s.volume + volume;
    if (!std::isnan(time) && !(time <= s.time)) s.time = time;  // a NaN side yields the other
    return *link;
  }

  const std::vector<Summary>& summaries() const { return summaries_; }

 private:
  bool keyed_by_flag_;
  NumberIndex numbers_;
  std::vector<std::size_t> first_;  // per distinct number: its first summary
  std::vector<Summary> summaries_;
};

// Feature rows of every summary: groups of equal total volume after sorting by (volume, time).
OwnedMatrix summary_features(const std::vector<Summary>& summaries, detail::Compare compare,
                             std::size_t min_count) {
  for (const Summary& s : summaries) {
    if (std::isnan(s.volume) || std::isnan(s.price) || !std::isfinite(s.time)) {
      throw ValueError("订单的总量、均价或时间为 NaN 或无穷值，无法比较");
    }
  }
  const std::size_t count = summaries.size();
  OwnedMatrix features(static_cast<std::ptrdiff_t>(count), kGapColumns, kNaN);
  // Ordered by (volume, time, index) with two stable radix sorts, by time and then by volume.
  // -0.0 and 0.0 share a key, as they compare equal. Ties in (volume, time) fall in index order;
  // a group's features do not depend on the order of its units.
  std::vector<KeyedPosition> order(count);
  std::vector<KeyedPosition> scratch;
  for (std::size_t k = 0; k < count; ++k) order[k] = {ascending_key(summaries[k].time), k};
  radix_sort_by_key(order, scratch);
  for (KeyedPosition& o : order) o.key = ascending_key(summaries[o.pos].volume);
  radix_sort_by_key(order, scratch);
  std::vector<Unit> group;
  std::vector<double*> rows;
  for (std::size_t begin = 0; begin < count;) {
    std::size_t end = begin + 1;
    while (end < count && order[end].key == order[begin].key) ++end;
    group.clear();
    rows.clear();
    for (std::size_t k = begin; k < end; ++k) {
      const Summary& s = summaries[order[k].pos];
      group.push_back({s.time, s.price, s.side});
      rows.push_back(&features(static_cast<std::ptrdiff_t>(order[k].pos), 0));
    }
    detail::group_features(group, compare, min_count, rows);
    begin = end;
  }
  return features;
}

// Row i: the features of record i's order and the order's own five columns.
LabelledArray assemble(std::ptrdiff_t n, const std::vector<std::size_t>& record_order,
                       const std::vector<Summary>& summaries, const OwnedMatrix& features,
                       bool bid_flag_from_side) {
  LabelledArray out = empty_result(n, kOrderColumns);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::size_t k = record_order[static_cast<std::size_t>(i)];
    if (k == kNoOrder) continue;
    const Summary& s = summaries[k];
    double* row = out.values.data() + static_cast<std::size_t>(i) * kOrderColumns;
    const double* source = features.data.data() + k * kGapColumns;
    std::copy(source, source + kGapColumns, row);
    row[22] = static_cast<double>(s.number);
    row[23] = (bid_flag_from_side ? s.side == Side::kBuy : s.flag == 66) ? 1.0 : 0.0;
    row[24] = s.volume;
    row[25] = s.time;
    row[26] = s.price;
  }
  return out;
}

void check_order_arrays(VectorView<const double> volume, VectorView<const double> exchtime,
                        VectorView<const double> price, VectorView<const std::int32_t> flag,
                        VectorView<const std::int64_t> ask_order,
                        VectorView<const std::int64_t> bid_order) {
  check_trade_arrays(volume, exchtime, price, flag);
  require_rows("ask_order", ask_order.size(), volume.size());
  require_rows("bid_order", bid_order.size(), volume.size());
}

}  // namespace

LabelledArray trade_time_gap_and_price_percentile(VectorView<const double> volume,
                                                  VectorView<const double> exchtime,
                                                  VectorView<const double> price,
                                                  VectorView<const std::int32_t> flag,
                                                  std::uint32_t min_count, std::string use_flag) {
  check_trade_arrays(volume, exchtime, price, flag);
  const std::ptrdiff_t n = volume.size();
  // Gaps and price positions are orderings of these values; NaN has no place in them.
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (!std::isfinite(exchtime[i])) throw ValueError("exchtime 不能包含 NaN 或无穷值");
    if (std::isnan(price[i])) throw ValueError("price 不能包含 NaN");
  }
  LabelledArray out = empty_result(n, kGapColumns);
  const detail::Compare compare = detail::parse_compare(use_flag);
  std::vector<Unit> group;
  std::vector<double*> rows;
  for (std::ptrdiff_t begin = 0; begin < n;) {
    std::ptrdiff_t end = begin + 1;
    while (end < n && volume[end] == volume[end - 1]) ++end;  // NaN never equals
    group.clear();
    rows.clear();
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      group.push_back({exchtime[i] / 1e9, price[i], side_of_flag(flag[i])});
      rows.push_back(out.values.data() + static_cast<std::size_t>(i) * kGapColumns);
    }
    detail::group_features(group, compare, min_count, rows);
    begin = end;
  }
  return out;
}

LabelledArray order_time_gap_and_price_percentile(VectorView<const double> volume,
                                                  VectorView<const double> exchtime,
                                                  VectorView<const double> price,
                                                  VectorView<const std::int32_t> flag,
                                                  VectorView<const std::int64_t> ask_order,
                                                  VectorView<const std::int64_t> bid_order,
                                                  std::uint32_t min_count, std::string use_flag) {
  check_order_arrays(volume, exchtime, price, flag, ask_order, bid_order);
  const std::ptrdiff_t n = volume.size();
  SummaryTable table(true);
  std::vector<std::size_t> record_order(static_cast<std::size_t>(n), kNoOrder);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::int32_t f = flag[i];
    const std::int64_t number = f == 66 ? bid_order[i] : ask_order[i];
    if (number == 0) continue;
    record_order[static_cast<std::size_t>(i)] =
        table.merge(number, f, side_of_flag(f), volume[i], price[i], exchtime[i] / 1e9);
  }
  const OwnedMatrix features =
      summary_features(table.summaries(), detail::parse_compare(use_flag), min_count);
  return assemble(n, record_order, table.summaries(), features, false);
}

LabelledArray order_time_gap_and_price_percentile_v2(
    VectorView<const double> volume, VectorView<const double> exchtime,
    VectorView<const double> price, VectorView<const std::int32_t> flag,
    VectorView<const std::int64_t> ask_order, VectorView<const std::int64_t> bid_order,
    std::uint32_t min_count, std::string use_flag) {
  check_order_arrays(volume, exchtime, price, flag, ask_order, bid_order);
  const std::ptrdiff_t n = volume.size();
  SummaryTable table(false);
  std::vector<std::size_t> record_order(static_cast<std::size_t>(n), kNoOrder);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double t = exchtime[i] / 1e9;
    std::size_t shown = kNoOrder;
    if (ask_order[i] != 0)
      shown = table.merge(ask_order[i], 0, Side::kSell, volume[i], price[i], t);
    // The bid order, when there is one, is the order shown in the record's row.
    if (bid_order[i] != 0) shown = table.merge(bid_order[i], 0, Side::kBuy, volume[i], price[i], t);
    record_order[static_cast<std::size_t>(i)] = shown;
  }
  const OwnedMatrix features =
      summary_features(table.summaries(), detail::parse_compare(use_flag), min_count);
  return assemble(n, record_order, table.summaries(), features, true);
}

}  // namespace lumora::tradeflow
