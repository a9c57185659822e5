// Feature rows of a volume group. A unit's k nearest units in time are a run of the time-sorted
// list around it, and its k lowest-priced units a prefix of the price-sorted list, so every
// feature comes from binary searches and prefix sums: O(G log G) for a group of G units instead
// of sorting G gaps for each of the G units.
#include "gap_features.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

namespace lumora::tradeflow::detail {
namespace {

using Wide = __int128;

// Shares of the comparison units whose nearest gaps are averaged (columns 1-10) and whose
// lowest prices bound the price positions (columns 12-20).
constexpr double kGapShares[10] = {0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5};
constexpr double kPriceShares[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

// k(p) = min(n, max(1, ceil(p * n))).
std::size_t share_count(double share, std::size_t n) {
  const double wanted = std::ceil(share * static_cast<double>(n));
  if (wanted <= 1.0) return 1;
  if (wanted >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(wanted);
}

// Times of a group as exact integers. Every time is a multiple of q, the smallest ulp among
// them, so t = q * T with an integer T, and a gap |t_u - t_c| is q * |T_u - T_c| exactly. Sums of
// gaps are then integer sums, rounded once. When the group spans less than 2^53 q the gaps are
// also exactly representable doubles and 64-bit ticks suffice; wider spans (a time of a few
// nanoseconds among times of hours) use 128-bit ticks.
struct TickScale {
  enum class Width { kNarrow, kWide, kNone } width = Width::kNone;
  double quantum = 1.0;
  int quantum_exponent = 0;
  double lowest = 0.0;
};

TickScale tick_scale(const std::vector<Unit>& group) {
  TickScale out;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  int min_exponent = INT_MAX;
  int max_exponent = INT_MIN;
  for (const Unit& u : group) {
    lo = std::min(lo, u.time);
    hi = std::max(hi, u.time);
    if (u.time != 0.0) {
      int e = 0;
      std::frexp(u.time, &e);
      min_exponent = std::min(min_exponent, e);
      max_exponent = std::max(max_exponent, e);
    }
  }
  out.lowest = lo;
  if (min_exponent == INT_MAX) {  // every time is zero
    out.width = TickScale::Width::kNarrow;
    return out;
  }
  out.quantum_exponent = min_exponent - 53;
  if (out.quantum_exponent < -1074) return out;  // subnormal times: no common integer scale
  out.quantum = std::ldexp(1.0, out.quantum_exponent);
  if (hi - lo < std::ldexp(out.quantum, 53)) {
    out.width = TickScale::Width::kNarrow;
    return out;
  }
  // A tick needs (max_exponent - min_exponent + 53) bits and a sign; prefix sums of G ticks
  // need log2(G) more, within the 127 bits of a signed 128-bit integer.
  const int sum_bits = static_cast<int>(std::bit_width(group.size()));
  if (max_exponent - min_exponent + 54 + sum_bits <= 126) out.width = TickScale::Width::kWide;
  return out;
}

template <class Tick>
std::vector<Tick> ticks_of(const std::vector<Unit>& group, const TickScale& scale) {
  std::vector<Tick> out;
  out.reserve(group.size());
  if constexpr (std::is_same_v<Tick, std::int64_t>) {
    // (t - lowest) is exact below 2^53 q, and so is its division by a power of two
    for (const Unit& u : group)
      out.push_back(static_cast<Tick>((u.time - scale.lowest) / scale.quantum));
  } else {
    // t = m * 2^(e - 53) with an integer m of at most 53 bits: T = m * 2^(e - 53 - log2 q)
    auto exact = [&](double t) -> Tick {
      if (t == 0.0) return 0;
      int e = 0;
      const double f = std::frexp(t, &e);
      const auto m = static_cast<std::int64_t>(std::ldexp(f, 53));
      return static_cast<Tick>(m) * (static_cast<Tick>(1) << (e - 53 - scale.quantum_exponent));
    };
    const Tick base = exact(scale.lowest);
    for (const Unit& u : group) out.push_back(exact(u.time) - base);
  }
  return out;
}

// The units of one comparison list, sorted by time (with prefix sums of their exact ticks when
// there are ticks) and, separately, by price.
template <class Tick>
struct SortedList {
  std::vector<double> times;
  std::vector<Tick> ticks;
  std::vector<Wide> tick_prefix;  // tick_prefix[j] = sum of ticks[0 .. j)
  std::vector<double> prices;

  SortedList(const std::vector<Unit>& group, const std::vector<Tick>* unit_ticks,
             const std::vector<std::size_t>& members) {
    std::vector<std::size_t> order = members;
    // Groups of orders arrive in time order already; equal times are interchangeable here.
    auto earlier = [&](std::size_t a, std::size_t b) { return group[a].time < group[b].time; };
    if (!std::is_sorted(order.begin(), order.end(), earlier)) {
      std::sort(order.begin(), order.end(), earlier);
    }
    times.reserve(order.size());
    prices.reserve(order.size());
    for (std::size_t u : order) {
      times.push_back(group[u].time);
      prices.push_back(group[u].price);
    }
    std::sort(prices.begin(), prices.end());
    if (unit_ticks != nullptr) {
      ticks.reserve(order.size());
      tick_prefix.assign(order.size() + 1, 0);
      for (std::size_t j = 0; j < order.size(); ++j) {
        ticks.push_back((*unit_ticks)[order[j]]);
        tick_prefix[j + 1] = tick_prefix[j] + static_cast<Wide>(ticks[j]);
      }
    }
  }
  std::size_t size() const { return times.size(); }
};

// The lower bound of `x` in the ascending `v`, searched outward from `hint` (the lower bound of
// the previous unit of a list, a close neighbour in time when the group's units come in time
// order): a few probes next to each other instead of a binary search over the whole list, whose
// depth grows with the group.
std::size_t lower_bound_from(const std::vector<double>& v, double x, std::size_t hint) {
  const std::size_t n = v.size();
  hint = std::min(hint, n);
  // Invariant: v[j] < x for every j < lo, and hi == n or v[hi] >= x.
  std::size_t lo = 0;
  std::size_t hi = hint;
  if (hint < n && v[hint] < x) {
    lo = hint + 1;
    hi = n;
    for (std::size_t step = 1; lo < n; step *= 2) {
      const std::size_t probe = std::min(lo + step - 1, n - 1);
      if (!(v[probe] < x)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    for (std::size_t step = 1; hi > 0; step *= 2) {
      const std::size_t probe = hi >= step ? hi - step : 0;
      if (v[probe] < x) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  return static_cast<std::size_t>(std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                                   v.begin() + static_cast<std::ptrdiff_t>(hi), x) -
                                  v.begin());
}

// Feature row of one unit against a list, which holds the unit itself when `member` is true.
template <class Tick>
class UnitRow {
 public:
  // Without ticks (quantum 0) the gap sums are taken from the sorted gaps of this unit.
  // `pos_hint` holds the time position found for the previous unit of the same list.
  UnitRow(const SortedList<Tick>& list, const Unit& unit, bool member, double quantum,
          Tick unit_ticks, std::size_t& pos_hint)
      : list_(list), unit_(unit), quantum_(quantum), unit_ticks_(unit_ticks) {
    // Left candidates: [0, pos); right candidates: [right_, size). A member drops one entry at
    // its own time, which leaves the same multiset of times as dropping itself.
    pos_ = lower_bound_from(list.times, unit.time, pos_hint);
    pos_hint = pos_;
    right_ = member ? pos_ + 1 : pos_;
    n_ = pos_ + (list.size() - right_);
    lower_ = static_cast<std::size_t>(
        std::lower_bound(list.prices.begin(), list.prices.end(), unit.price) - list.prices.begin());
    not_above_ = static_cast<std::size_t>(
        std::upper_bound(list.prices.begin(), list.prices.end(), unit.price) - list.prices.begin());
    if (member) --not_above_;  // the unit's own price is not a candidate
  }

  std::size_t candidates() const { return n_; }

  // `hints` holds, per gap column, the split found for the previous unit of the same list.
  void write(double* row, std::size_t* hints) const {
    const std::size_t n = n_;
    double nearest = std::numeric_limits<double>::infinity();
    if (pos_ > 0) nearest = std::min(nearest, std::fabs(unit_.time - list_.times[pos_ - 1]));
    if (right_ < list_.size())
      nearest = std::min(nearest, std::fabs(unit_.time - list_.times[right_]));
    row[0] = nearest;

    std::size_t ks[11];
    for (int c = 0; c < 10; ++c) ks[c] = share_count(kGapShares[c], n);
    ks[10] = n;
    double sums[11];
    if (quantum_ > 0.0) {
      for (int c = 0; c < 11; ++c) sums[c] = nearest_gap_sum(ks[c], hints[c]);
    } else {
      sorted_gap_sums(ks, sums);
    }
    for (int c = 0; c < 11; ++c) row[1 + c] = sums[c] / static_cast<double>(ks[c]);

    for (int c = 0; c < 9; ++c) row[12 + c] = price_position(share_count(kPriceShares[c], n));
    row[21] = price_position(n);
  }

 private:
  Tick left_gap(std::size_t j) const { return unit_ticks_ - list_.ticks[pos_ - 1 - j]; }
  Tick right_gap(std::size_t j) const { return list_.ticks[right_ + j] - unit_ticks_; }

  // Sum of the k smallest gaps: a from the left run and k - a from the right run (each run is
  // sorted by gap). The split is searched outward from `hint` (the split of the previous unit of
  // the group, a close neighbour in time), so the probes stay near each other in memory.
  double nearest_gap_sum(std::size_t k, std::size_t& hint) const {
    const std::size_t left = pos_;
    const std::size_t right = list_.size() - right_;
    const std::size_t lowest = k > right ? k - right : 0;
    const std::size_t highest = std::min(k, left);
    // true while taking a from the left leaves a smaller left gap than the last right one taken
    auto more_left = [&](std::size_t a) {
      return a < highest && left_gap(a) < right_gap(k - a - 1);
    };
    const std::size_t start = std::clamp(hint, lowest, highest);
    std::size_t lo = lowest;
    std::size_t hi = highest;
    if (more_left(start)) {
      lo = start + 1;
      for (std::size_t step = 1;; step *= 2) {
        if (highest - start <= step) break;
        if (!more_left(start + step)) {
          hi = start + step;
          break;
        }
        lo = start + step + 1;
      }
    } else {
      hi = start;
      for (std::size_t step = 1;; step *= 2) {
        if (start - lowest < step) break;
        if (more_left(start - step)) {
          lo = start - step + 1;
          break;
        }
        hi = start - step;
      }
    }
    while (lo < hi) {  // first a that needs no more from the left
      const std::size_t a = lo + (hi - lo) / 2;
      if (more_left(a))
        lo = a + 1;
      else
        hi = a;
    }
    const std::size_t a = lo;
    const std::size_t b = k - a;
    hint = a;
    const Wide left_sum = static_cast<Wide>(a) * unit_ticks_ -
                          (list_.tick_prefix[pos_] - list_.tick_prefix[pos_ - a]);
    const Wide right_sum = (list_.tick_prefix[right_ + b] - list_.tick_prefix[right_]) -
                           static_cast<Wide>(b) * unit_ticks_;
    return static_cast<double>(left_sum + right_sum) * quantum_;
  }

  // Times too far apart for exact ticks: sort this unit's gaps and sum them left to right.
  void sorted_gap_sums(const std::size_t* ks, double* sums) const {
    std::vector<double> gaps;
    gaps.reserve(n_);
    for (std::size_t j = 0; j < pos_; ++j) gaps.push_back(std::fabs(unit_.time - list_.times[j]));
    for (std::size_t j = right_; j < list_.size(); ++j) {
      gaps.push_back(std::fabs(unit_.time - list_.times[j]));
    }
    std::sort(gaps.begin(), gaps.end());
    std::vector<double> running(gaps.size() + 1, 0.0);
    for (std::size_t j = 0; j < gaps.size(); ++j) running[j + 1] = running[j] + gaps[j];
    for (int c = 0; c < 11; ++c) sums[c] = running[ks[c]];
  }

  // Position of the unit's price among the k lowest candidate prices, divided by k: the number
  // of them below the price, or when the price occurs among them, the number at or below it
  // less one.
  double price_position(std::size_t k) const {
    const bool occurs = not_above_ > lower_ && k > lower_;
    const std::size_t pos = occurs ? std::min(k, not_above_) - 1 : std::min(k, lower_);
    return static_cast<double>(pos) / static_cast<double>(k);
  }

  const SortedList<Tick>& list_;
  const Unit& unit_;
  double quantum_;
  Tick unit_ticks_;
  std::size_t pos_ = 0;
  std::size_t right_ = 0;
  std::size_t n_ = 0;
  std::size_t lower_ = 0;      // candidate prices below the unit's
  std::size_t not_above_ = 0;  // candidate prices at or below the unit's
};

// Feature rows of a group whose times are `ticks` (null: no exact integer scale) in units of
// `quantum`.
template <class Tick>
void compute_group(const std::vector<Unit>& group, const std::vector<Tick>* ticks, double quantum,
                   Compare compare, std::size_t min_count, const std::vector<double*>& rows) {
  const std::size_t g = group.size();
  std::vector<std::size_t> all(g);
  std::iota(all.begin(), all.end(), 0);
  std::vector<std::size_t> buys;
  std::vector<std::size_t> sells;
  for (std::size_t u = 0; u < g; ++u) {
    if (group[u].side == Side::kBuy) buys.push_back(u);
    if (group[u].side == Side::kSell) sells.push_back(u);
  }
  const bool by_side = compare != Compare::kAll;
  const std::vector<std::size_t> none;
  const SortedList<Tick> everyone(group, ticks, by_side ? none : all);
  const SortedList<Tick> buy_list(group, ticks, by_side ? buys : none);
  const SortedList<Tick> sell_list(group, ticks, by_side ? sells : none);

  std::size_t hints[3][11] = {};  // per list: everyone, buys, sells
  std::size_t pos_hints[3] = {};
  for (std::size_t u = 0; u < g; ++u) {
    const Unit& unit = group[u];
    const SortedList<Tick>* list = &everyone;
    bool member = true;
    if (compare == Compare::kSame) {
      list = unit.side == Side::kBuy ? &buy_list : &sell_list;
      member = unit.side != Side::kNeither;
    } else if (compare == Compare::kDiff) {
      list = unit.side == Side::kBuy ? &sell_list : &buy_list;
      member = false;
    }
    const int which = list == &everyone ? 0 : list == &buy_list ? 1 : 2;
    const UnitRow<Tick> row(*list, unit, member, ticks != nullptr ? quantum : 0.0,
                            ticks != nullptr ? (*ticks)[u] : Tick{0}, pos_hints[which]);
    const std::size_t n = row.candidates();
    if (n == 0 || n < min_count) continue;
    row.write(rows[u], hints[which]);
  }
}

}  // namespace

Compare parse_compare(const std::string& use_flag) {
  if (use_flag == "same") return Compare::kSame;
  if (use_flag == "diff") return Compare::kDiff;
  return Compare::kAll;
}

std::vector<std::string> gap_column_names() {
  std::vector<std::string> names = {"最近时间间隔"};
  for (const char* share : {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"}) {
    names.push_back(std::string("平均时间间隔_") + share);
  }
  names.push_back("平均时间间隔_全部");
  for (const char* share : {"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%"}) {
    names.push_back(std::string("价格分位数_") + share);
  }
  names.push_back("价格分位数_全部");
  return names;
}

void group_features(const std::vector<Unit>& group, Compare compare, std::size_t min_count,
                    const std::vector<double*>& rows) {
  if (group.empty() || group.size() < min_count) return;
  const TickScale scale = tick_scale(group);
  switch (scale.width) {
    case TickScale::Width::kNarrow: {
      const std::vector<std::int64_t> ticks = ticks_of<std::int64_t>(group, scale);
      compute_group<std::int64_t>(group, &ticks, scale.quantum, compare, min_count, rows);
      break;
    }
    case TickScale::Width::kWide: {
      const std::vector<Wide> ticks = ticks_of<Wide>(group, scale);
      compute_group<Wide>(group, &ticks, scale.quantum, compare, min_count, rows);
      break;
    }
    case TickScale::Width::kNone:
      compute_group<std::int64_t>(group, nullptr, 0.0, compare, min_count, rows);
      break;
  }
}

}  // namespace lumora::tradeflow::detail
