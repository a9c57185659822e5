// Transfer entropy from counts of rank-class pairs, with base-2 logarithms.
#include "kernels/dynamics/transfer_entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::dynamics {
namespace {

struct Keyed {
  std::uint64_t key;
  std::size_t index;
};

// An unsigned key that orders like the double (for non-NaN values); -0.0 and 0.0 share a key so
// that they tie, as the comparison of values does.
std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Least-significant-digit radix sort of (key, index) records; stable, so equal keys keep their
// input (position) order. Digits of 11 bits; a digit shared by every record is skipped.
void radix_sort(std::vector<Keyed>& items) {
  constexpr int kBits = 11;
  constexpr int kPasses = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t n = items.size();
  std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (const Keyed& it : items) {
    for (int p = 0; p < kPasses; ++p) ++counts[p][(it.key >> (p * kBits)) & (kBuckets - 1)];
  }
  std::vector<Keyed> buffer(n);
  for (int p = 0; p < kPasses; ++p) {
    auto& count = counts[p];
    const int shift = p * kBits;
    if (count[(items[0].key >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t offset = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = offset;
      offset += here;
    }
    for (const Keyed& it : items) buffer[count[(it.key >> shift) & (kBuckets - 1)]++] = it;
    items.swap(buffer);
  }
}

// Dense or sorted pair counting over compact class ids 0..classes-1.
struct PairCount {
  std::uint32_t a, b;
  std::uint64_t count;
};

}  // namespace

std::vector<std::uint32_t> rank_classes(VectorView<const double> values, std::uint32_t c) {
  const std::size_t m = static_cast<std::size_t>(values.size());
  std::vector<std::uint32_t> labels(m, c);
  const std::size_t q = m / c;
  if (q == 0) return labels;  // every group but the last is empty
  std::vector<Keyed> order(m);
  for (std::size_t i = 0; i < m; ++i)
    order[i] = {order_key(values[static_cast<std::ptrdiff_t>(i)]), i};
  if (m < 64) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Keyed& l, const Keyed& r) { return l.key < r.key; });
  } else {
    radix_sort(order);
  }
  for (std::size_t place = 0; place < m; ++place) {
    const std::size_t group = std::min<std::size_t>(place / q, c - 1);
    labels[order[place].index] = static_cast<std::uint32_t>(group + 1);
  }
  return labels;
}

double transfer_entropy(VectorView<const double> x, VectorView<const double> y, std::uint32_t k,
                        std::uint32_t c) {
  if (c == 0) throw ValueError("c必须至少为1");
  if (y.size() < x.size()) throw ValueError("y_的长度不能小于x_的长度");
  for (std::ptrdiff_t i = 0; i < x.size(); ++i)
    if (std::isnan(x[i])) throw ValueError("x_和y_不能包含NaN");
  for (std::ptrdiff_t i = 0; i < y.size(); ++i)
    if (std::isnan(y[i])) throw ValueError("x_和y_不能包含NaN");

  const std::size_t n = static_cast<std::size_t>(x.size());
  if (k >= n) return 0.0;
  const std::vector<std::uint32_t> xl = rank_classes(x, c);
  const std::vector<std::uint32_t> yl = rank_classes(y, c);
  const std::size_t total = n - k;

  // Compact class ids: a series shorter than c has the single class c.
  const auto id_of = [c](const std::vector<std::uint32_t>& labels) {
    return labels.size() < c ? std::uint32_t{1} : c;
  };
  const std::uint32_t x_classes = id_of(xl), y_classes = id_of(yl);
  // Class id of a label: label - 1, or 0 when the series has the single class c.
  const auto compact = [](std::uint32_t label, std::uint32_t classes) {
    return classes == 1 ? 0u : label - 1;
  };
  std::vector<std::uint64_t> target_count(y_classes, 0);
  std::vector<PairCount> pairs;

  const std::uint64_t dense_cells = std::uint64_t{x_classes} * y_classes;
  if (dense_cells <= std::max<std::uint64_t>(4096, 4 * static_cast<std::uint64_t>(total))) {
    std::vector<std::uint64_t> joint(static_cast<std::size_t>(dense_cells), 0);
    for (std::size_t t = k; t < n; ++t) {
      const std::uint32_t a = compact(xl[t - k], x_classes), b = compact(yl[t], y_classes);
      ++joint[std::size_t{a} * y_classes + b];
      ++target_count[b];
    }
    for (std::uint32_t a = 0; a < x_classes; ++a)
      for (std::uint32_t b = 0; b < y_classes; ++b)
        if (const std::uint64_t j = joint[std::size_t{a} * y_classes + b]) pairs.push_back({a, b, j});
  } else {
    std::vector<std::uint64_t> keys(total);
    for (std::size_t t = k; t < n; ++t) {
      const std::uint32_t a = compact(xl[t - k], x_classes), b = compact(yl[t], y_classes);
      keys[t - k] = (std::uint64_t{a} << 32) | b;
      ++target_count[b];
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t s = 0; s < keys.size();) {
      std::size_t e = s;
      while (e < keys.size() && keys[e] == keys[s]) ++e;
      pairs.push_back({static_cast<std::uint32_t>(keys[s] >> 32),
                       static_cast<std::uint32_t>(keys[s] & 0xffffffffu), e - s});
      s = e;
    }
  }

  // The target count of the label value that source class `a` carries (a source label is looked
  // up among the target's labels by value).
  const auto target_of_source = [&](std::uint32_t a) -> std::uint64_t {
    const std::uint32_t label = x_classes == 1 ? c : a + 1;
    if (y_classes == 1) return label == c ? target_count[0] : 0;
    return target_count[label - 1];
  };

  const double n_times = static_cast<double>(total);
  double sum = 0.0;
  for (const PairCount& p : pairs) {
    const std::uint64_t source_target = target_of_source(p.a);
    double ratio = 0.0;  // R(a, b): J / M(a) added once per occurrence of the pair
    if (source_target > 0) {
      const double step = static_cast<double>(p.count) / static_cast<double>(source_target);
      for (std::uint64_t i = 0; i < p.count; ++i) ratio += step;
    }
    const double mb = static_cast<double>(target_count[p.b]);
    sum += (static_cast<double>(p.count) / n_times) * std::log2(ratio / mb);
  }
  return sum;
}

}  // namespace lumora::dynamics
