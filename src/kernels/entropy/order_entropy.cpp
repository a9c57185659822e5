// Order-volume entropy at one row and its change over the window after new price extremes.
#include "order_entropy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "entropy_sum.hpp"
#include "kernels/common/flat_tables.hpp"
#include "kernels/common/errors.hpp"

namespace lumora::entropy {
namespace {

constexpr const char* kLengthMessage = "所有输入数组长度必须相同";
constexpr const char* kIndexMessage = "索引超出数组范围";

// Truncates toward zero to a signed 64-bit count, saturating: NaN is 0, out-of-range values
// become the nearest bound.
std::int64_t saturating_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Nanoseconds to whole seconds (sub-second parts are dropped).
std::int64_t whole_seconds(double nanoseconds) { return saturating_int64(nanoseconds / 1e9); }

// t + window without wrapping around: an end beyond the representable range means "no end".
std::int64_t window_end_time(std::int64_t t, std::int64_t window) {
  std::int64_t end;
  if (__builtin_add_overflow(t, window, &end)) {
    return window > 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  }
  return end;
}

struct Trades {
  VectorView<const double> exchtime;
  VectorView<const std::int64_t> order;
  VectorView<const double> volume;

  std::int64_t seconds(std::size_t i) const {
    return whole_seconds(exchtime[static_cast<std::ptrdiff_t>(i)]);
  }
  std::int64_t order_at(std::size_t i) const { return order[static_cast<std::ptrdiff_t>(i)]; }
  double volume_at(std::size_t i) const { return volume[static_cast<std::ptrdiff_t>(i)]; }

  // Last row of the window that starts scanning at row `from` (> row i), or from - 1 when the
  // window is empty: rows are taken while their whole second is not beyond `end`.
  std::size_t scan_window(std::size_t from, std::int64_t end) const {
    const auto n = static_cast<std::size_t>(exchtime.size());
    std::size_t j = from;
    while (j < n && seconds(j) <= end) ++j;
    return j - 1;
  }
};

void check_lengths(const Trades& t) {
  if (t.order.size() != t.exchtime.size() || t.volume.size() != t.exchtime.size()) {
    throw ValueError(kLengthMessage);
  }
}

// -sum p ln p over the positive entries, p = v / total; 0 when the total is not positive.
double entropy_of(const std::vector<double>& values, double total) {
  if (!(total > 0.0)) return 0.0;
  EntropySum h;
  for (double v : values) {
    if (v > 0.0) h.add_probability(v / total);
  }
  return h.value();
}

// Volume per order number (dense, in order of first appearance) and the total volume of every
// row added, whatever its sign.
class OrderDistribution {
 public:
  void add(std::int64_t order, double volume) {
    const auto [pos, inserted] = index_.insert(order);
    if (inserted) values_.push_back(0.0);
    values_[pos] += volume;
    total_ += volume;
  }

  double entropy() const { return entropy_of(values_, total_); }

  // The entropy this distribution would have with rows first..last added, as computed on a
  // copy; NaN when that copy's total is not positive. Instead of copying the whole map, the
  // rows are added in place and then undone: the old value of every touched entry is logged
  // and the orders first seen in the window are dropped again, which restores every value
  // bit for bit.
  double entropy_with(const Trades& t, std::size_t first, std::size_t last) {
    const std::size_t base_size = values_.size();
    const double base_total = total_;
    undo_.clear();
    for (std::size_t j = first; j <= last; ++j) {
      const auto [pos, inserted] = index_.insert(t.order_at(j));
      if (inserted) {
        values_.push_back(0.0);
      } else if (pos < base_size) {
        undo_.emplace_back(pos, values_[pos]);
      }
      values_[pos] += t.volume_at(j);
      total_ += t.volume_at(j);
    }
    const double h = total_ > 0.0 ? entropy() : std::numeric_limits<double>::quiet_NaN();
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) values_[it->first] = it->second;
    values_.resize(base_size);
    index_.truncate(base_size);
    total_ = base_total;
    return h;
  }

 private:
  DenseIndex index_;
  std::vector<double> values_;
  double total_ = 0.0;
  std::vector<std::pair<std::size_t, double>> undo_;
};

// A price makes a new extreme only when strictly beyond the running one (NaN never does).
template <bool kHighs>
bool beyond(double price, double extreme) {
  if constexpr (kHighs) {
    return price > extreme;
  } else {
    return price < extreme;
  }
}

template <bool kHighs>
std::vector<double> entropy_change(const Trades& t, VectorView<const double> price,
                                   double window_seconds, std::optional<std::uint32_t> k) {
  const std::int64_t window = saturating_int64(window_seconds);
  check_lengths(t);
  if (price.size() != t.exchtime.size()) throw ValueError(kLengthMessage);

  const auto n = static_cast<std::size_t>(t.exchtime.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> result(n, nan);
  const double start =
      kHighs ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

  if (!k) {
    // Every new extreme: the cumulative distribution grows row by row and the window end is a
    // pointer that resumes after the previous window end.
    OrderDistribution cumulative;
    double extreme = start;
    std::size_t pointer = 0;
    for (std::size_t i = 0; i < n; ++i) {
      cumulative.add(t.order_at(i), t.volume_at(i));
      const double p = price[static_cast<std::ptrdiff_t>(i)];
      if (!beyond<kHighs>(p, extreme)) continue;
      extreme = p;
      const std::size_t window_last =
          t.scan_window(pointer + 1, window_end_time(t.seconds(i), window));
      pointer = window_last;
      if (window_last <= i) continue;
      const double h_base = cumulative.entropy();
      result[i] = cumulative.entropy_with(t, i + 1, window_last) - h_base;
    }
    return result;
  }

  std::vector<std::size_t> extremes;
  double extreme = start;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = price[static_cast<std::ptrdiff_t>(i)];
    if (beyond<kHighs>(p, extreme)) {
      extreme = p;
      extremes.push_back(i);
    }
  }
  if (*k == 0 || extremes.empty()) return result;
  // Each new extreme is beyond all earlier ones, so the k most extreme are the last k. They are
  // evaluated in row order on one growing distribution, which holds exactly what a fresh build
  // of rows 0..i would (the same additions in the same order).
  const std::size_t take = std::min<std::size_t>(*k, extremes.size());
  OrderDistribution cumulative;
  std::size_t next = 0;
  for (std::size_t s = extremes.size() - take; s < extremes.size(); ++s) {
    const std::size_t i = extremes[s];
    for (; next <= i; ++next) cumulative.add(t.order_at(next), t.volume_at(next));
    const std::size_t window_last = t.scan_window(i + 1, window_end_time(t.seconds(i), window));
    if (window_last <= i) continue;
    const double h_base = cumulative.entropy();
    result[i] = cumulative.entropy_with(t, i + 1, window_last) - h_base;
  }
  return result;
}

}  // namespace

std::vector<double> shannon_entropy_change(VectorView<const double> exchtime,
                                           VectorView<const std::int64_t> order,
                                           VectorView<const double> volume,
                                           VectorView<const double> price, double window_seconds,
                                           std::optional<std::uint32_t> top_k) {
  return entropy_change<true>(Trades{exchtime, order, volume}, price, window_seconds, top_k);
}

std::vector<double> shannon_entropy_change_at_low(VectorView<const double> exchtime,
                                                  VectorView<const std::int64_t> order,
                                                  VectorView<const double> volume,
                                                  VectorView<const double> price,
                                                  double window_seconds,
                                                  std::optional<std::uint32_t> bottom_k) {
  return entropy_change<false>(Trades{exchtime, order, volume}, price, window_seconds, bottom_k);
}

double base_entropy(VectorView<const double> exchtime, VectorView<const std::int64_t> order,
                    VectorView<const double> volume, std::size_t index) {
  const Trades t{exchtime, order, volume};
  check_lengths(t);
  if (index >= static_cast<std::size_t>(exchtime.size())) throw ValueError(kIndexMessage);
  OrderDistribution d;
  for (std::size_t j = 0; j <= index; ++j) d.add(t.order_at(j), t.volume_at(j));
  return d.entropy();
}

double window_entropy(VectorView<const double> exchtime, VectorView<const std::int64_t> order,
                      VectorView<const double> volume, std::size_t index, double window_seconds) {
  const Trades t{exchtime, order, volume};
  check_lengths(t);
  if (index >= static_cast<std::size_t>(exchtime.size())) throw ValueError(kIndexMessage);
  OrderDistribution d;
  for (std::size_t j = 0; j <= index; ++j) d.add(t.order_at(j), t.volume_at(j));
  const std::size_t window_last =
      t.scan_window(index + 1, window_end_time(t.seconds(index), saturating_int64(window_seconds)));
  for (std::size_t j = index + 1; j <= window_last; ++j) d.add(t.order_at(j), t.volume_at(j));
  return d.entropy();
}

}  // namespace lumora::entropy
