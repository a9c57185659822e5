// Range queries over a trading day used by the retreat-advance scans: segment trees that answer
// "extreme of a row range" and "first row from here on that satisfies a threshold" in O(log n),
// distinct-value counts over many row ranges at once, and row-range sums that equal the
// left-to-right sum. They replace per-episode scans whose length grows with the day.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tradeflow::detail {

inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

// A segment tree over n leaves combined with an associative `Combine` whose identity is
// `identity`. find_first needs a predicate that holds for a combined value exactly when it holds
// for one of its parts (true of "max > x" over maxima, "min < x" over minima).
template <class T, class Combine>
class SegmentTree {
 public:
  SegmentTree() = default;
  SegmentTree(std::vector<T> leaves, T identity, Combine combine = Combine())
      : n_(leaves.size()), identity_(identity), combine_(combine) {
    base_ = 1;
    while (base_ < n_) base_ *= 2;
    tree_.assign(2 * base_, identity_);
    std::copy(leaves.begin(), leaves.end(), tree_.begin() + static_cast<std::ptrdiff_t>(base_));
    for (std::size_t i = base_ - 1; i >= 1; --i)
      tree_[i] = combine_(tree_[2 * i], tree_[2 * i + 1]);
  }

  std::size_t size() const { return n_; }

  // Combined value of the leaves [l, r); the identity for an empty range.
  T query(std::size_t l, std::size_t r) const {
    T left = identity_;
    T right = identity_;
    for (l += base_, r += base_; l < r; l /= 2, r /= 2) {
      if (l & 1) left = combine_(left, tree_[l++]);
      if (r & 1) right = combine_(tree_[--r], right);
    }
    return combine_(left, right);
  }

  // First leaf i >= from whose value satisfies `pred`, or kNoRow.
  template <class Pred>
  std::size_t find_first(std::size_t from, const Pred& pred) const {
    if (from >= n_) return kNoRow;
    return descend(1, 0, base_, from, pred);
  }

 private:
  template <class Pred>
  std::size_t descend(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from,
                      const Pred& pred) const {
    if (hi <= from || !pred(tree_[node])) return kNoRow;
    if (node >= base_) return lo < n_ ? lo : kNoRow;
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t found = descend(2 * node, lo, mid, from, pred);
    return found != kNoRow ? found : descend(2 * node + 1, mid, hi, from, pred);
  }

  std::size_t n_ = 0;
  std::size_t base_ = 1;
  T identity_{};
  Combine combine_{};
  std::vector<T> tree_;
};

// Minimum and maximum that skip NaN (NaN is their identity), so a node is NaN only when every
// leaf below it is.
struct NanSkippingMin {
  double operator()(double a, double b) const { return std::fmin(a, b); }
};
struct NanSkippingMax {
  double operator()(double a, double b) const { return std::fmax(a, b); }
};
struct IndexMin {
  std::size_t operator()(std::size_t a, std::size_t b) const { return a < b ? a : b; }
};

using FirstIndexTree = SegmentTree<std::size_t, IndexMin>;

// The same two queries over a long series of doubles, kept small: a segment tree over the
// extremes of blocks of 64 rows, and sequential scans inside the blocks at either end. For a
// million rows the tree holds 16k leaves instead of a million, so the queries of a whole trading
// day stay in cache.
template <class Combine>
class BlockedExtremes {
 public:
  static constexpr std::size_t kBlock = 64;

  // `values` (n of them) must outlive this object.
  BlockedExtremes(const double* values, std::size_t n) : values_(values), n_(n) {
    std::vector<double> blocks((n + kBlock - 1) / kBlock, kIdentity);
    for (std::size_t i = 0; i < n; ++i) {
      blocks[i / kBlock] = Combine()(blocks[i / kBlock], values[i]);
    }
    blocks_ = SegmentTree<double, Combine>(std::move(blocks), kIdentity);
  }

  // Combined value of rows [l, r); NaN for an empty range or one holding only NaN.
  double query(std::size_t l, std::size_t r) const {
    const Combine combine;
    double out = kIdentity;
    const std::size_t first_full = (l + kBlock - 1) / kBlock;
    const std::size_t last_full = r / kBlock;
    if (first_full >= last_full) {
      for (std::size_t i = l; i < r; ++i) out = combine(out, values_[i]);
      return out;
    }
    for (std::size_t i = l; i < first_full * kBlock; ++i) out = combine(out, values_[i]);
    out = combine(out, blocks_.query(first_full, last_full));
    for (std::size_t i = last_full * kBlock; i < r; ++i) out = combine(out, values_[i]);
    return out;
  }

  // First row i >= from whose value satisfies `pred` (as for SegmentTree::find_first), or
  // kNoRow.
  template <class Pred>
  std::size_t find_first(std::size_t from, const Pred& pred) const {
    const std::size_t n = n_;
    if (from >= n) return kNoRow;
    const std::size_t head_end = std::min(n, (from / kBlock + 1) * kBlock);
    for (std::size_t i = from; i < head_end; ++i) {
      if (pred(values_[i])) return i;
    }
    const std::size_t block = blocks_.find_first(from / kBlock + 1, pred);
    if (block == kNoRow) return kNoRow;
    const std::size_t end = std::min(n, (block + 1) * kBlock);
    for (std::size_t i = block * kBlock; i < end; ++i) {
      if (pred(values_[i])) return i;
    }
    return kNoRow;  // not reached: the block's extreme satisfies pred
  }

 private:
  static constexpr double kIdentity = std::numeric_limits<double>::quiet_NaN();
  const double* values_;
  std::size_t n_;
  SegmentTree<double, Combine> blocks_;
};

using BlockedMin = BlockedExtremes<NanSkippingMin>;
using BlockedMax = BlockedExtremes<NanSkippingMax>;

// Sums of a series over row ranges, each equal to the sum taken left to right from 0.0. When
// every value is an integer and the absolute total stays within 2^53, every partial sum is exact,
// so a difference of prefix sums is that same number; otherwise each range is summed directly.
class RangeSums {
 public:
  // `values` is read during construction only.
  explicit RangeSums(VectorView<const double> values) {
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    double magnitude = 0.0;
    exact_ = true;
    for (std::ptrdiff_t i = 0; i < values.size() && exact_; ++i) {
      const double v = values[i];
      magnitude += std::fabs(v);
      exact_ = std::fabs(v) <= kExactLimit && v == std::trunc(v) && magnitude <= kExactLimit;
    }
    if (exact_) {
      prefix_.assign(static_cast<std::size_t>(values.size()) + 1, 0.0);
      for (std::ptrdiff_t i = 0; i < values.size(); ++i) {
        prefix_[static_cast<std::size_t>(i) + 1] = prefix_[static_cast<std::size_t>(i)] + values[i];
      }
    } else {
      values_ = values.to_vector();
    }
  }

  // Sum of rows [begin, end).
  double sum(std::size_t begin, std::size_t end) const {
    if (exact_) return prefix_[end] - prefix_[begin];
    double total = 0.0;
    for (std::size_t i = begin; i < end; ++i) total += values_[i];
    return total;
  }

 private:
  std::vector<double> values_;  // when not exact
  std::vector<double> prefix_;  // when exact
  bool exact_ = false;
};

// Number of distinct keys in each of many inclusive row ranges [first, last], answered together:
// the ranges are visited by their last row while a Fenwick tree marks, for every key, only its
// latest row so far. Rows before the earliest range never count, so the sweep starts there.
// `keys` are dense ids (0 .. key_count-1).
inline std::vector<std::size_t> distinct_counts(const std::vector<std::uint32_t>& keys,
                                                std::size_t key_count,
                                                const std::vector<std::size_t>& first,
                                                const std::vector<std::size_t>& last) {
  const std::size_t q = first.size();
  std::vector<std::size_t> answer(q, 0);
  if (q == 0) return answer;
  std::vector<std::size_t> by_last(q);
  for (std::size_t i = 0; i < q; ++i) by_last[i] = i;
  std::stable_sort(by_last.begin(), by_last.end(),
                   [&](std::size_t a, std::size_t b) { return last[a] < last[b]; });
  const std::size_t origin = *std::min_element(first.begin(), first.end());
  const std::size_t rows = last[by_last.back()] + 1 - origin;
  std::vector<std::int32_t> fenwick(rows + 1, 0);  // counts stay below the row count
  auto add = [&](std::size_t pos, std::int32_t delta) {
    for (std::size_t i = pos + 1; i <= rows; i += i & (~i + 1)) fenwick[i] += delta;
  };
  auto prefix = [&](std::size_t count) {  // sum of positions [0, count)
    std::int64_t s = 0;
    for (std::size_t i = count; i > 0; i -= i & (~i + 1)) s += fenwick[i];
    return s;
  };
  std::vector<std::size_t> latest(key_count, kNoRow);
  std::size_t next_row = origin;
  for (std::size_t qi : by_last) {
    for (; next_row <= last[qi]; ++next_row) {
      std::size_t& seen = latest[keys[next_row]];
      if (seen != kNoRow) add(seen - origin, -1);
      add(next_row - origin, 1);
      seen = next_row;
    }
    answer[qi] =
        static_cast<std::size_t>(prefix(last[qi] + 1 - origin) - prefix(first[qi] - origin));
  }
  return answer;
}

}  // namespace lumora::tradeflow::detail
