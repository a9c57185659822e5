// Transfer entropy from counts of rank-class pairs, with base-2 logarithms.
#include "kernels/dynamics/transfer_entropy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::dynamics {
namespace {

// Puts the order statistics at places cuts[lo..hi) of values[begin..end) in position (each place
// p holds the value a full sort would put there), splitting at the middle cut: O(n log cuts).
void select_places(std::vector<double>& values, const std::vector<std::size_t>& cuts,
                   std::size_t lo, std::size_t hi, std::size_t begin, std::size_t end) {
  if (lo >= hi || begin >= end) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  const std::size_t place = cuts[mid];
  std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(begin),
                   values.begin() + static_cast<std::ptrdiff_t>(place),
                   values.begin() + static_cast<std::ptrdiff_t>(end));
  select_places(values, cuts, lo, mid, begin, place);
  select_places(values, cuts, mid + 1, hi, place + 1, end);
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

  // Group k (k = 1..c-1) starts at sorted place cuts[k-1] = k * q. The stable sorted place of
  // position i is less(v_i) + (earlier positions with the same value), so position i lies at or
  // after cut k exactly when t_k < v_i, or t_k == v_i and that place reaches the cut, t_k being the
  // value at the cut. Only the cut values are selected; nothing is fully sorted.
  const std::size_t ncuts = c - 1;
  std::vector<std::size_t> cuts(ncuts);
  for (std::size_t k = 0; k < ncuts; ++k) cuts[k] = (k + 1) * q;
  std::vector<double> cut_value(ncuts);
  {
    std::vector<double> work = values.to_vector();
    select_places(work, cuts, 0, ncuts, 0, m);
    for (std::size_t k = 0; k < ncuts; ++k) cut_value[k] = work[cuts[k]];
  }
  // One pass: cuts strictly below each value give its provisional group; values equal to a cut
  // value are revisited below, in position order. less[k] (a difference array over k) counts the
  // values strictly below cut value k.
  std::vector<std::size_t> less(ncuts + 1, 0);
  std::vector<std::size_t> on_cut;  // positions whose value equals some cut value
  const bool few = ncuts <= 32;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = values[static_cast<std::ptrdiff_t>(i)];
    std::size_t below = 0, not_above = 0;
    if (few) {  // branch-free counts over a short sorted list
      for (std::size_t k = 0; k < ncuts; ++k) {
        below += cut_value[k] < v;
        not_above += cut_value[k] <= v;
      }
    } else {
      below = static_cast<std::size_t>(std::lower_bound(cut_value.begin(), cut_value.end(), v) -
                                       cut_value.begin());
      not_above = static_cast<std::size_t>(
          std::upper_bound(cut_value.begin() + static_cast<std::ptrdiff_t>(below), cut_value.end(),
                           v) -
          cut_value.begin());
    }
    labels[i] = static_cast<std::uint32_t>(below + 1);
    if (not_above != below) on_cut.push_back(i);
    ++less[not_above];
  }
  for (std::size_t k = 1; k < ncuts; ++k) less[k] += less[k - 1];
  // A value equal to cut values t_run == ... sits at sorted place less[run] + (earlier positions
  // with that value) and passes each of those cuts whose place it reaches.
  std::vector<std::size_t> seen(ncuts, 0);
  for (const std::size_t i : on_cut) {
    const double v = values[static_cast<std::ptrdiff_t>(i)];
    const std::size_t run = labels[i] - 1;
    const std::size_t place = less[run] + seen[run]++;
    std::size_t group = run;
    for (std::size_t k = run; k < ncuts && cut_value[k] == v && cuts[k] <= place; ++k) ++group;
    labels[i] = static_cast<std::uint32_t>(group + 1);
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
        if (const std::uint64_t j = joint[std::size_t{a} * y_classes + b])
          pairs.push_back({a, b, j});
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
