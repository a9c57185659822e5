// Order-volume entropy at one row and its change over the window after new price extremes.
#include "order_entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "entropy_sum.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/common/flat_tables.hpp"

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
// row added, whatever its sign; its entropy is summed over the entries.
class OrderDistribution {
 public:
  void add(std::int64_t order, double volume) {
    const auto [pos, inserted] = index_.insert(order);
    if (inserted) values_.push_back(0.0);
    values_[pos] += volume;
    total_ += volume;
  }

  double entropy() const { return entropy_of(values_, total_); }

  double total() const { return total_; }

 private:
  DenseIndex index_;
  std::vector<double> values_;
  double total_ = 0.0;
};

// A sum kept as an unevaluated pair hi + lo (two-sum): the rounding error of every addition is
// carried in lo, so the sum of many terms that mostly cancel stays exact to about 2^-104 of
// the largest partial sums. `weight` adds up |x| over every update, for the error bound.
class PairSum {
 public:
  void add(double x) {
    const double s = hi_ + x;
    const double b = s - hi_;
    lo_ += (hi_ - (s - b)) + (x - b);
    hi_ = s;
    weight_ += std::fabs(x);
  }
  double value() const { return hi_ + lo_; }
  double weight() const { return weight_; }

 private:
  double hi_ = 0.0;
  double lo_ = 0.0;
  double weight_ = 0.0;
};

// Dense positions of the rows' orders (0, 1, 2, ... in order of first appearance), for all
// rows at once. Order numbers usually span a range not much wider than the number of rows
// (numbers handed out in sequence), and are then looked up in an array indexed by number;
// otherwise in a hash index.
std::vector<std::uint32_t> dense_positions(const Trades& t) {
  const auto n = static_cast<std::size_t>(t.order.size());
  std::vector<std::uint32_t> pos(n);
  if (n == 0) return pos;
  std::int64_t lo = t.order_at(0), hi = lo;
  for (std::size_t j = 1; j < n; ++j) {
    lo = std::min(lo, t.order_at(j));
    hi = std::max(hi, t.order_at(j));
  }
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  std::uint32_t next = 0;
  if (span < 4 * static_cast<std::uint64_t>(n) + 1024 && span < (std::uint64_t{1} << 30)) {
    constexpr std::uint32_t kUnseen = ~std::uint32_t{0};
    std::vector<std::uint32_t> by_number(static_cast<std::size_t>(span) + 1, kUnseen);
    for (std::size_t j = 0; j < n; ++j) {
      std::uint32_t& slot =
          by_number[static_cast<std::uint64_t>(t.order_at(j)) - static_cast<std::uint64_t>(lo)];
      if (slot == kUnseen) slot = next++;
      pos[j] = slot;
    }
  } else {
    DenseIndex index;
    for (std::size_t j = 0; j < n; ++j)
      pos[j] = static_cast<std::uint32_t>(index.insert(t.order_at(j)).first);
  }
  return pos;
}

// The unit of the logarithms: a power of two S near the largest volume, so that v / S and
// T / S stay moderate (and v / S exact) whatever the scale of the volumes. With it the terms
// are v ln(v / S), and H = (P ln(T / S) - sum v ln(v / S)) / T.
double volume_unit(const Trades& t) {
  double largest = 0.0;
  for (std::ptrdiff_t j = 0; j < t.volume.size(); ++j) {
    const double v = std::fabs(t.volume[j]);
    if (v <= std::numeric_limits<double>::max() && v > largest) largest = v;
  }
  if (largest == 0.0) return 1.0;
  return std::ldexp(1.0, std::clamp(std::ilogb(largest), -1000, 1000));
}

// v ln(v / S) for finite v > 0 (else 0), remembered in a small direct-mapped cache: per-order
// volumes are sums of a few lot sizes and repeat often.
class TermCache {
 public:
  explicit TermCache(double unit) : inverse_unit_(1.0 / unit) {}
  double term(double v) {
    if (!(v > 0.0 && v <= std::numeric_limits<double>::max())) return 0.0;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    Entry& e = entries_[static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ULL) >> (64 - kBits))];
    if (e.bits != bits) {
      e.bits = bits;
      const double ratio = v * inverse_unit_;
      // A ratio below the normal range (a volume 2^1022 times smaller than the largest) is
      // inexact: its logarithm is taken apart instead.
      e.term = ratio >= std::numeric_limits<double>::min()
                   ? v * std::log(ratio)
                   : v * (std::log(v) + std::log(inverse_unit_));
    }
    return e.term;
  }

 private:
  static constexpr unsigned kBits = 12;
  struct Entry {
    std::uint64_t bits = 0;  // 0 is +0.0, which is never asked for
    double term = 0.0;
  };
  double inverse_unit_;  // 1 / S, a power of two
  std::array<Entry, std::size_t{1} << kBits> entries_{};
};

// What the two growing distributions of a call share: the rows' dense order positions, and
// the term v ln(v / S) of the value each row leaves in its order's entry. Both distributions add
// the same rows in the same order, so the second to reach a row finds the same value and reuses
// the first one's term instead of taking another logarithm.
class RowLog {
 public:
  explicit RowLog(const Trades& t)
      : pos_(dense_positions(t)), unit_(volume_unit(t)), cache_(unit_) {
    terms_.reserve(pos_.size());
  }
  std::uint32_t pos(std::size_t j) const { return pos_[j]; }
  double unit() const { return unit_; }
  // The term of the value `after` that row j produces (rows are asked for in order).
  double term(std::size_t j, double after) {
    if (j < terms_.size()) return terms_[j];
    terms_.push_back(cache_.term(after));
    return terms_.back();
  }

 private:
  std::vector<std::uint32_t> pos_;
  double unit_;
  std::vector<double> terms_;
  TermCache cache_;
};

// Volume per order of rows 0 .. k, grown one row at a time, with what its entropy needs in
// O(1): for the entries v > 0, P = sum v and L = sum v ln(v / S), so that with the total T
//   H = -sum (v / T) ln(v / T) = (P ln(T / S) - L) / T.
// Each entry's term is kept, so an entry that changes takes its old term out exactly.
// The values and the total are the very sums a fresh build of rows 0 .. k makes (the same
// additions in the same order); only the order of the entropy's summation differs, which is
// free, and an error bound sends every evaluation whose rounding could reach 1e-13 of
// |H| + P / T back to a fresh sum over the entries.
class GrowingDistribution {
 public:
  std::size_t rows() const { return rows_; }
  double total() const { return total_; }

  // Adds the next row (rows are added in order, from row 0).
  void add_row(RowLog& log, const Trades& t) {
    unit_ = log.unit();
    const std::size_t j = rows_;
    const std::size_t pos = log.pos(j);
    if (pos >= values_.size()) {
      values_.resize(pos + 1, 0.0);
      terms_.resize(pos + 1, 0.0);
    }
    const double volume = t.volume_at(j);
    const double before = values_[pos];
    const double after = before + volume;
    const double term = log.term(j, after);
    total_ += volume;
    leave(before, terms_[pos]);
    enter(after, term);
    values_[pos] = after;
    terms_[pos] = term;
    ++rows_;
  }

  // -sum p ln p over the entries v > 0 with p = v / T; 0 when T is not positive (or NaN).
  double entropy() const {
    const double total = total_;
    if (!(total > 0.0)) return 0.0;
    // An infinite total makes every p of a positive entry 0 or NaN, and each such term NaN.
    if (std::isinf(total)) return positive_ > 0 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    if (infinite_ > 0) return entropy_of(values_, total);  // entries beyond the double range
    const double p = p_.value(), l = l_.value();
    const double log_total = std::log(total / unit_);
    const double h = (p * log_total - l) / total;
    // Bound on the error of h * T: the rounding of every kept term (v / S is exact, each term
    // within 2 eps of its value), of P ln(T / S), of the subtraction and of the pair sums. When
    // it could exceed 1e-13 of |h| T + P, the entropy is summed afresh from the entries.
    constexpr double kEps = std::numeric_limits<double>::epsilon();
    const double bound =
        4.0 * kEps * (m_.value() + p * std::fabs(log_total) + total * std::fabs(h)) +
        8.0 * kEps * kEps * (p_.weight() + l_.weight());
    if (!(bound <= kTolerance * (std::fabs(h) * total + p))) return entropy_of(values_, total);
    return h;
  }

 private:
  static constexpr double kTolerance = 1e-13;

  void leave(double v, double term) {
    if (!(v > 0.0)) {
      if (std::isinf(v)) --infinite_;
      return;
    }
    --positive_;
    if (std::isinf(v)) {
      --infinite_;
      return;
    }
    p_.add(-v);
    l_.add(-term);
    m_.add(-std::fabs(term));
  }
  void enter(double v, double term) {
    if (!(v > 0.0)) {
      if (std::isinf(v)) ++infinite_;
      return;
    }
    ++positive_;
    if (std::isinf(v)) {
      ++infinite_;
      return;
    }
    p_.add(v);
    l_.add(term);
    m_.add(std::fabs(term));
  }

  std::vector<double> values_;  // volume per dense order position
  std::vector<double> terms_;   // v ln(v / S) of each value (0 unless finite and positive)
  std::size_t rows_ = 0;        // rows 0 .. rows_ - 1 are in
  double unit_ = 1.0;           // S of the terms
  double total_ = 0.0;          // every row's volume, in row order
  PairSum p_, l_, m_;           // sum v, sum of the terms, sum of their |.| over finite v > 0
  std::int64_t positive_ = 0;   // entries v > 0, infinite ones included
  std::int64_t infinite_ = 0;   // entries +-inf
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

  // Rows 0 .. i (base) and rows 0 .. window end (full) grow row by row; each evaluation then
  // costs O(1) however many orders there are.
  RowLog log(t);
  GrowingDistribution base, full;
  auto evaluate = [&](std::size_t i, std::size_t window_last) {
    while (full.rows() <= window_last) full.add_row(log, t);
    if (!(full.total() > 0.0)) return;  // the result stays NaN
    result[i] = full.entropy() - base.entropy();
  };

  if (!k) {
    // Every new extreme: the window end is a pointer that resumes after the previous window
    // end, so it never moves back.
    double extreme = start;
    std::size_t pointer = 0;
    for (std::size_t i = 0; i < n; ++i) {
      base.add_row(log, t);
      const double p = price[static_cast<std::ptrdiff_t>(i)];
      if (!beyond<kHighs>(p, extreme)) continue;
      extreme = p;
      const std::size_t window_last =
          t.scan_window(pointer + 1, window_end_time(t.seconds(i), window));
      pointer = window_last;
      if (window_last <= i) continue;
      evaluate(i, window_last);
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
  // evaluated in row order on the growing distributions, which hold exactly what fresh builds
  // of rows 0..i and 0..window end would (the same additions in the same order). A window that
  // ends before an earlier one (times out of order) is built afresh.
  const std::size_t take = std::min<std::size_t>(*k, extremes.size());
  for (std::size_t s = extremes.size() - take; s < extremes.size(); ++s) {
    const std::size_t i = extremes[s];
    while (base.rows() <= i) base.add_row(log, t);
    const std::size_t window_last = t.scan_window(i + 1, window_end_time(t.seconds(i), window));
    if (window_last <= i) continue;
    if (window_last + 1 >= full.rows()) {
      evaluate(i, window_last);
      continue;
    }
    OrderDistribution fresh;
    for (std::size_t j = 0; j <= window_last; ++j) fresh.add(t.order_at(j), t.volume_at(j));
    if (fresh.total() > 0.0) result[i] = fresh.entropy() - base.entropy();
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
