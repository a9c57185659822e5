// Entropy of value, integer and binned distributions of vectors and matrices.
#include "array_entropy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "entropy_sum.hpp"
#include "kernels/common/errors.hpp"

namespace lumora::entropy {
namespace {

constexpr const char* kAxisMessage = "axis must be None, 0, or 1";
constexpr const char* kBinsMessage = "n_bins must be greater than 0";
constexpr const char* kMethodMessage = "bin_method must be 'equal_width' or 'equal_frequency'";

// Tags in the high word of a value key; the rounded magnitude stays below 2^77, so its high
// word never reaches these bits.
constexpr std::uint64_t kSignBit = 1ULL << 63;
constexpr std::uint64_t kExactTag = 1ULL << 62;
constexpr std::uint64_t kInfTag = 1ULL << 61;
constexpr std::uint64_t kNanTag = 1ULL << 60;

// -sum p ln p over group counts, p = count / n.
class CountEntropy {
 public:
  explicit CountEntropy(std::size_t n) : n_(static_cast<double>(n)) {}
  void add(std::uint64_t count) { sum_.add_probability(static_cast<double>(count) / n_); }
  double value() const { return sum_.value(); }

 private:
  double n_;
  EntropySum sum_;
};

// Elements of a vector in order, or of a whole matrix in row-major order. `each_while` stops
// as soon as the callback returns false and reports whether it ran to the end.
template <class T>
struct VectorSource {
  using value_type = T;
  VectorView<const T> v;
  std::size_t size() const { return static_cast<std::size_t>(v.size()); }
  template <class F>
  bool each_while(F&& f) const {
    const std::ptrdiff_t n = v.size();
    if (v.contiguous()) {
      const T* p = v.data();
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!f(p[i])) return false;
      }
    } else {
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!f(v[i])) return false;
      }
    }
    return true;
  }
  template <class F>
  void each(F&& f) const {
    each_while([&](T x) {
      f(x);
      return true;
    });
  }
};

template <class T>
struct MatrixSource {
  using value_type = T;
  MatrixView<const T> m;
  std::size_t size() const { return static_cast<std::size_t>(m.rows() * m.cols()); }
  template <class F>
  bool each_while(F&& f) const {
    for (std::ptrdiff_t r = 0; r < m.rows(); ++r) {
      if (!VectorSource<T>{m.row(r)}.each_while(f)) return false;
    }
    return true;
  }
  template <class F>
  void each(F&& f) const {
    each_while([&](T x) {
      f(x);
      return true;
    });
  }
};

// Beyond this many distinct keys a single table no longer fits in cache, and counting switches
// to partitions.
constexpr std::size_t kSmallTableLimit = std::size_t{1} << 16;

// Calls on_count(c) with the size of every group of equal keys (key_of(element)).
// Few distinct keys: one table in cache. Many: the elements are scattered into partitions by
// the top bits of their key's hash (equal keys share a partition) and each partition is counted
// with its own small table, so each insert hits cache instead of a table of the whole input.
template <class Key, class Source, class KeyOf, class OnCount>
void count_groups(const Source& src, KeyOf key_of, OnCount on_count) {
  using T = typename Source::value_type;
  {
    CountTable<Key> table;
    const bool finished = src.each_while([&](T x) {
      table.add(key_of(x));
      return table.size() <= kSmallTableLimit;
    });
    if (finished) {
      table.for_each_count(on_count);
      return;
    }
  }
  const std::size_t n = src.size();
  unsigned bits = 1;
  while (bits < 10 && (n >> (bits + 14)) != 0) ++bits;
  const unsigned shift = 64 - bits;
  const std::size_t parts = std::size_t{1} << bits;
  auto part_of = [&](T x) {
    return static_cast<std::size_t>(hash_key(static_cast<Key>(key_of(x))) >> shift);
  };

  // The partition of every element is remembered so the scatter does not hash again.
  std::vector<std::uint16_t> part(n);
  std::vector<std::size_t> start(parts + 1, 0);
  std::size_t i = 0;
  src.each([&](T x) {
    const std::size_t p = part_of(x);
    part[i++] = static_cast<std::uint16_t>(p);
    ++start[p + 1];
  });
  std::size_t largest = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    largest = std::max(largest, start[p + 1]);
    start[p + 1] += start[p];
  }
  std::vector<T> scattered(n);
  std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
  i = 0;
  src.each([&](T x) { scattered[cursor[part[i++]]++] = x; });

  CountTable<Key> table(std::min(largest, n));
  for (std::size_t p = 0; p < parts; ++p) {
    table.clear();
    for (std::size_t j = start[p]; j < start[p + 1]; ++j) table.add(key_of(scattered[j]));
    table.for_each_count(on_count);
  }
}

template <class Source>
double value_entropy_of(const Source& src) {
  if (src.size() == 0) return 0.0;
  CountEntropy sum(src.size());
  count_groups<Key128>(src, value_group_key, [&](std::uint64_t c) { sum.add(c); });
  return sum.value();
}

template <class Source>
double integer_entropy_of(const Source& src) {
  if (src.size() == 0) return 0.0;
  CountEntropy sum(src.size());
  count_groups<std::uint64_t>(
      src, [](std::int64_t x) { return static_cast<std::uint64_t>(x); },
      [&](std::uint64_t c) { sum.add(c); });
  return sum.value();
}

enum class BinMethod { kEqualWidth, kEqualFrequency };

BinMethod parse_method(const std::optional<std::string>& method) {
  if (!method || *method == "equal_width") return BinMethod::kEqualWidth;
  if (*method == "equal_frequency") return BinMethod::kEqualFrequency;
  throw ValueError(kMethodMessage);
}

// floor(q) as an unsigned 32-bit index: negative or NaN gives 0, large values saturate.
// Below 1 the floor is 0 or negative; from 1 up truncation is the floor, so no floor() call.
std::uint32_t saturating_index(double q) {
  if (!(q >= 1.0)) return 0;
  if (q >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(q);
}

// Entropy of the bins of the elements, NaNs forming bin n_bins; only the group sizes matter.
template <class Source>
double equal_width_entropy(const Source& src, std::uint32_t n_bins) {
  const std::size_t n = src.size();
  std::size_t finite_count = 0;  // non-NaN values, infinities included
  double lo = 0.0, hi = 0.0;
  src.each([&](double x) {
    if (std::isnan(x)) return;
    if (finite_count++ == 0) {
      lo = hi = x;
    } else {
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
  });
  // Everything, NaNs included, falls into bin 0: a single group.
  if (finite_count < 2 || std::fabs(hi - lo) < std::numeric_limits<double>::epsilon()) return 0.0;

  const double width = (hi - lo) / static_cast<double>(n_bins);
  const std::uint32_t last = n_bins - 1;
  auto bin_of = [&](double x) -> std::uint32_t {
    if (std::isnan(x)) return n_bins;
    return std::min(saturating_index((x - lo) / width), last);
  };
  CountEntropy sum(n);
  if (static_cast<std::size_t>(n_bins) <= n) {
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(n_bins) + 1, 0);
    src.each([&](double x) { ++counts[bin_of(x)]; });
    for (std::uint64_t c : counts) {
      if (c != 0) sum.add(c);
    }
  } else {
    count_groups<std::uint64_t>(src, bin_of, [&](std::uint64_t c) { sum.add(c); });
  }
  return sum.value();
}

// Equal-frequency bins depend only on a value's rank k among the m non-NaN values:
// floor(k / (m / n_bins)), capped at n_bins - 1. That is non-decreasing in k, so the bins are
// runs of consecutive ranks and their sizes follow from the run boundaries alone; which value
// holds which rank (the sort) does not change any group size.
template <class Source>
double equal_frequency_entropy(const Source& src, std::uint32_t n_bins) {
  const std::size_t n = src.size();
  std::size_t m = 0;
  src.each([&](double x) { m += std::isnan(x) ? 0 : 1; });
  if (m == 0) return 0.0;  // every element in bin 0

  const double bucket = static_cast<double>(m) / static_cast<double>(n_bins);
  const std::uint64_t last = n_bins - 1;
  auto bin_of = [&](std::size_t k) -> std::uint64_t {
    return std::min<std::uint64_t>(saturating_index(static_cast<double>(k) / bucket), last);
  };
  CountEntropy sum(n);
  if (n > m) sum.add(n - m);
  std::size_t start = 0;
  while (start < m) {
    const std::uint64_t b = bin_of(start);
    std::size_t end = m;  // one past the run of bin b
    if (b < last) {
      // Guess the first rank of the next bin, then correct the guess by rounding.
      const double guess = std::ceil(static_cast<double>(b + 1) * bucket);
      end =
          guess < static_cast<double>(m) ? std::max(start + 1, static_cast<std::size_t>(guess)) : m;
      while (end > start + 1 && bin_of(end - 1) > b) --end;
      while (end < m && bin_of(end) <= b) ++end;
    }
    sum.add(end - start);
    start = end;
  }
  return sum.value();
}

template <class Source>
double binned_entropy_of(const Source& src, std::uint32_t n_bins, BinMethod method) {
  if (src.size() == 0) return 0.0;
  return method == BinMethod::kEqualWidth ? equal_width_entropy(src, n_bins)
                                          : equal_frequency_entropy(src, n_bins);
}

void check_axis(std::int32_t axis) {
  if (axis != 0 && axis != 1) throw ValueError(kAxisMessage);
}

// One result per column (axis 0) or row (axis 1), in that order.
template <class T, class PerSlice>
std::vector<double> per_slice(MatrixView<const T> m, std::int32_t axis, PerSlice&& f) {
  const std::ptrdiff_t count = axis == 0 ? m.cols() : m.rows();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::ptrdiff_t s = 0; s < count; ++s) {
    out.push_back(f(VectorSource<T>{axis == 0 ? m.col(s) : m.row(s)}));
  }
  return out;
}

}  // namespace

Key128 value_group_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t sign = bits & kSignBit;
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((1ULL << 52) - 1);
  if (biased == 0x7ff) {
    if (fraction != 0) return Key128{0, kNanTag};
    return Key128{0, kInfTag | sign};
  }
  // |x| = mantissa * 2^exponent exactly.
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (1ULL << 52);
  const int exponent = biased == 0 ? -1074 : biased - 1075;
  if (exponent >= -10) {
    // |x| >= 2^42 is a multiple of 2^-10, so |x| * 10^10 is an integer: the text is exact and
    // differs for every distinct value (and from every smaller value's rounded text).
    return Key128{bits, kExactTag};
  }
  // Text digits = |x| * 10^10 = mantissa * 5^10 * 2^(exponent + 10), rounded half to even.
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * 9765625U;
  const int shift = -(exponent + 10);  // >= 1
  unsigned __int128 rounded = 0;
  if (shift < 100) {  // beyond that the product (< 2^77) is far below one half
    rounded = product >> shift;
    const unsigned __int128 rest = product - (rounded << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
  }
  return Key128{static_cast<std::uint64_t>(rounded),
                static_cast<std::uint64_t>(rounded >> 64) | sign};
}

double value_entropy(VectorView<const double> data) {
  return value_entropy_of(VectorSource<double>{data});
}

double value_entropy(MatrixView<const double> data) {
  return value_entropy_of(MatrixSource<double>{data});
}

std::vector<double> value_entropy(MatrixView<const double> data, std::int32_t axis) {
  check_axis(axis);
  return per_slice(data, axis, [](const auto& src) { return value_entropy_of(src); });
}

double integer_entropy(VectorView<const std::int64_t> data) {
  return integer_entropy_of(VectorSource<std::int64_t>{data});
}

double integer_entropy(MatrixView<const std::int64_t> data) {
  return integer_entropy_of(MatrixSource<std::int64_t>{data});
}

std::vector<double> integer_entropy(MatrixView<const std::int64_t> data, std::int32_t axis) {
  check_axis(axis);
  return per_slice(data, axis, [](const auto& src) { return integer_entropy_of(src); });
}

double binned_entropy(VectorView<const double> data, std::uint32_t n_bins,
                      const std::optional<std::string>& method) {
  if (data.empty()) return 0.0;
  if (n_bins == 0) throw ValueError(kBinsMessage);
  return binned_entropy_of(VectorSource<double>{data}, n_bins, parse_method(method));
}

double binned_entropy(MatrixView<const double> data, std::uint32_t n_bins,
                      const std::optional<std::string>& method) {
  if (n_bins == 0) throw ValueError(kBinsMessage);
  const MatrixSource<double> src{data};
  if (src.size() == 0) return 0.0;
  return binned_entropy_of(src, n_bins, parse_method(method));
}

std::vector<double> binned_entropy(MatrixView<const double> data, std::uint32_t n_bins,
                                   const std::optional<std::string>& method, std::int32_t axis) {
  if (n_bins == 0) throw ValueError(kBinsMessage);
  check_axis(axis);
  // The method is checked as the first slice is binned, so a matrix without slices accepts any.
  std::optional<BinMethod> parsed;
  return per_slice(data, axis, [&](const auto& src) {
    if (!parsed) parsed = parse_method(method);
    return binned_entropy_of(src, n_bins, *parsed);
  });
}

}  // namespace lumora::entropy
