// Entropy of value, integer and binned distributions of vectors and matrices.
#include "array_entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "entropy_sum.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/common/large_buffer.hpp"
#include "kernels/common/platform.hpp"

// The vectors of the binning helpers never cross a call boundary (the helpers are inlined), so
// the note that passing them without AVX changes the calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// -sum p ln p over group counts, p = count / n. Groups of equal size have equal terms, so the
// sizes are tallied first and each distinct size is summed once with its multiplicity: data
// with millions of groups (almost all of size 1) then takes a handful of logarithms.
class CountEntropy {
 public:
  explicit CountEntropy(std::size_t n) : n_(static_cast<double>(n)) {}
  void add(std::uint64_t count) { add(count, 1); }
  void add(std::uint64_t count, std::uint64_t groups) {
    if (count < kTallied) {
      by_size_[count] += groups;
    } else {
      sum_.add_probability(static_cast<double>(count) / n_, groups);
    }
  }
  // A tallied group grows from `count` members to count + 1; false when it leaves the tally
  // (it is then added with add() once it has stopped growing).
  bool grow(std::uint64_t count) {
    --by_size_[count];
    if (count + 1 == kTallied) return false;
    ++by_size_[count + 1];
    return true;
  }
  static constexpr std::uint64_t kTallied = 1024;
  double value() {
    for (std::size_t c = 1; c < kTallied; ++c) {
      if (by_size_[c] != 0) sum_.add_probability(static_cast<double>(c) / n_, by_size_[c]);
      by_size_[c] = 0;
    }
    return sum_.value();
  }

 private:
  double n_;
  EntropySum sum_;
  std::array<std::uint64_t, kTallied> by_size_{};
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
    const std::ptrdiff_t n = v.size();
    if (v.contiguous()) {
      const T* p = v.data();
      for (std::ptrdiff_t i = 0; i < n; ++i) f(p[i]);
    } else {
      for (std::ptrdiff_t i = 0; i < n; ++i) f(v[i]);
    }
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
    for (std::ptrdiff_t r = 0; r < m.rows(); ++r) VectorSource<T>{m.row(r)}.each(f);
  }
};

// Counts of 64-bit keys in an open-addressing table (linear probing, at most half full); a slot
// is empty while its count is 0.
class KeyCounts {
 public:
  explicit KeyCounts(std::size_t expected = 0) {
    std::size_t capacity = 64;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  // The count of `key` (inserted with count 0 when absent); valid until the next insertion.
  [[gnu::always_inline]] std::uint64_t& count_of(std::uint64_t key, std::uint64_t hash) {
    std::size_t i = static_cast<std::size_t>(hash) & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.count == 0) return insert(i, key, hash);
      if (s.key == key) return s.count;
      i = (i + 1) & mask_;
    }
  }
  std::size_t size() const { return size_; }
  template <class F>
  void for_each_count(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.count != 0) f(s.count);
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
  };
  // Inserts `key` at the empty slot i, or where it falls after the table has grown.
  [[gnu::noinline]] std::uint64_t& insert(std::size_t i, std::uint64_t key, std::uint64_t hash) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow();
      i = static_cast<std::size_t>(hash) & mask_;
      while (slots_[i].count != 0) i = (i + 1) & mask_;
    }
    ++size_;
    slots_[i].key = key;
    return slots_[i].count;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.count == 0) continue;
      std::size_t i = static_cast<std::size_t>(hash_key(s.key)) & mask_;
      while (slots_[i].count != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// The counting table of the partitions, keyed by the hashes of the keys (the hash is a
// bijection, so equal hashes mean equal keys) and placed by the hash's low bits. Every slot
// records the partition that filled it, so a slot of an earlier partition counts as empty and
// the table is never cleared; the group sizes are tallied as they change.
class PartitionCounts {
 public:
  // `partition_bits`: the top bits of the hashes that chose the partition (the same in every
  // hash of a partition); the slot comes from the bits below them.
  PartitionCounts(std::size_t largest, unsigned partition_bits) : skip_(partition_bits) {
    std::size_t capacity = 64;
    unsigned slot_bits = 6;
    while (capacity < largest * 2) {
      capacity *= 2;
      ++slot_bits;
    }
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    slot_shift_ = 64 - slot_bits;
  }
  // Starts the next partition; its first call gives partition 1.
  void next_partition() { ++partition_; }
  // Adds the groups of the partition that outgrew the tally, now that it is complete.
  void finish_partition(CountEntropy& groups) {
    for (const std::size_t i : large_) groups.add(slots_[i].count);
    large_.clear();
  }
  void add(std::uint64_t hash, CountEntropy& groups) {
    std::size_t i = static_cast<std::size_t>((hash << skip_) >> slot_shift_);
    while (true) {
      Slot& s = slots_[i];
      if (s.partition != partition_) {
        s.hash = hash;
        s.partition = partition_;
        s.count = 1;
        groups.add(1);
        return;
      }
      if (s.hash == hash) {
        if (s.count < CountEntropy::kTallied && !groups.grow(s.count)) large_.push_back(i);
        ++s.count;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t partition = 0;
    std::uint32_t count = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::size_t> large_;  // slots whose groups left the tally
  std::size_t mask_ = 0;
  unsigned skip_;
  unsigned slot_shift_ = 0;
  std::uint32_t partition_ = 0;
};

constexpr std::uint64_t kFibonacci = 0x9e3779b97f4a7c15ULL;  // odd: multiplying is a bijection

// One cache line of 64-bit values, staged before it is written out whole.
constexpr std::size_t kLine = 8;
struct alignas(64) StagedLine {
  std::uint64_t v[kLine];
  // Copies the line to `out` (64-byte aligned) bypassing the cache where the processor can.
  void copy_to(std::uint64_t* out) const {
#if defined(__SSE2__) && defined(__x86_64__)
    // 8-byte stores: the values were just written one by one, and wider loads of them would
    // wait for those writes to retire.
    for (std::size_t j = 0; j < kLine; ++j) {
      _mm_stream_si64(reinterpret_cast<long long*>(out + j), static_cast<long long>(v[j]));
    }
#else
    std::memcpy(out, v, sizeof v);
#endif
  }
};
// Orders the streaming stores before later reads of their destination.
inline void flush_streaming_stores() {
#if defined(__SSE2__) && defined(__x86_64__)
  _mm_sfence();
#endif
}

// Beyond this many distinct keys one table no longer stays in the second-level cache, and
// counting switches to partitions.
constexpr std::size_t kSmallTableLimit = std::size_t{1} << 14;

// Adds the size of every group of equal keys to `groups`. `key_of(x, key)` gives an
// element's 64-bit key, or returns false for an element that is counted elsewhere: such
// elements are handed to on_skipped(x), once each. Equal elements have equal keys, so a run of
// equal elements takes one lookup.
// Few distinct keys: one table in cache. Many: the keys' hashes are scattered into partitions
// by their top bits (equal keys share a partition) and each partition is counted with its own
// small table, so each insertion hits cache instead of a table of the whole input. The keys are
// computed once to size the partitions and once more to fill them, which costs less than
// storing them.
template <class Source, class KeyOf, class OnSkipped>
void count_keys(const Source& src, KeyOf key_of, OnSkipped on_skipped, CountEntropy& groups) {
  using T = typename Source::value_type;
  {
    KeyCounts table;
    std::vector<T> skipped;
    std::uint64_t* run_count = nullptr;  // the count of the previous element's key
    T previous{};
    const bool finished = src.each_while([&](T x) {
      if (run_count != nullptr && std::memcmp(&x, &previous, sizeof x) == 0) {
        ++*run_count;
        return true;
      }
      std::uint64_t key;
      if (!key_of(x, key)) {
        skipped.push_back(x);
        run_count = nullptr;
        return true;
      }
      run_count = &table.count_of(key, hash_key(key));
      ++*run_count;
      previous = x;
      return table.size() <= kSmallTableLimit;
    });
    if (finished) {
      for (const T x : skipped) on_skipped(x);
      table.for_each_count([&](std::uint64_t c) { groups.add(c); });
      return;
    }
  }
  // The keys are spread by multiplicative (Fibonacci) hashing, a bijection whose top bits mix
  // all bits of the key: the top bits choose the partition, the next ones the table slot.
  // About 8192 keys per partition, whose table (16384 slots of 16 bytes) stays in the
  // second-level cache. Hashes spread evenly, so every partition gets room for its share plus
  // a margin of several standard deviations, and the hashes are written straight into their
  // partitions in one pass; the rare ones that find their partition full go to an overflow
  // list that is sorted by partition afterwards. The writes go through one staged cache line
  // per partition, copied out whole with streaming stores: scattered single writes to
  // thousands of places would each fetch their line first.
  const std::size_t n = src.size();
  unsigned bits = 1;
  while (bits < 12 && (n >> (bits + 13)) != 0) ++bits;
  const unsigned shift = 64 - bits;
  const std::size_t parts = std::size_t{1} << bits;
  const std::size_t share = n / parts;
  const auto margin = static_cast<std::size_t>(4.0 * std::sqrt(static_cast<double>(share)));
  const std::size_t room = (share + margin + 64 + kLine - 1) / kLine * kLine;
  LargeBuffer<std::uint64_t> buckets(parts * room + kLine);
  // The first line-aligned position of the buffer.
  const std::size_t skip =
      (kLine - reinterpret_cast<std::uintptr_t>(buckets.data()) / sizeof(std::uint64_t) % kLine) %
      kLine;
  std::uint64_t* const base = buckets.data() + skip;
  std::vector<std::size_t> filled(parts, 0);
  std::vector<StagedLine> staged(parts);
  std::vector<std::uint64_t> overflow;
  src.each([&](T x) {
    std::uint64_t key;
    if (!key_of(x, key)) {
      on_skipped(x);
      return;
    }
    const std::uint64_t hash = key * kFibonacci;
    const std::size_t p = static_cast<std::size_t>(hash >> shift);
    const std::size_t f = filled[p];
    if (f == room) {
      overflow.push_back(hash);
      return;
    }
    filled[p] = f + 1;
    StagedLine& line = staged[p];
    line.v[f % kLine] = hash;
    if (f % kLine == kLine - 1) line.copy_to(base + p * room + (f - (kLine - 1)));
  });
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t f = filled[p];
    for (std::size_t j = f - f % kLine; j < f; ++j) base[p * room + j] = staged[p].v[j % kLine];
  }
  flush_streaming_stores();
  // The overflow, grouped by partition (counting sort).
  std::vector<std::size_t> overflow_start(parts + 1, 0);
  std::vector<std::uint64_t> overflow_sorted(overflow.size());
  if (!overflow.empty()) {
    for (const std::uint64_t h : overflow) ++overflow_start[(h >> shift) + 1];
    for (std::size_t p = 0; p < parts; ++p) overflow_start[p + 1] += overflow_start[p];
    std::vector<std::size_t> cursor(overflow_start.begin(), overflow_start.end() - 1);
    for (const std::uint64_t h : overflow) overflow_sorted[cursor[h >> shift]++] = h;
  }
  std::size_t largest = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    largest = std::max(largest, filled[p] + overflow_start[p + 1] - overflow_start[p]);
  }
  PartitionCounts table(largest, bits);
  for (std::size_t p = 0; p < parts; ++p) {
    table.next_partition();
    const std::uint64_t* bucket = base + p * room;
    for (std::size_t j = 0; j < filled[p]; ++j) table.add(bucket[j], groups);
    for (std::size_t j = overflow_start[p]; j < overflow_start[p + 1]; ++j) {
      table.add(overflow_sorted[j], groups);
    }
    table.finish_partition(groups);
  }
}

// Calls on_count(c) for every group of equal Key128 keys (the rare values whose 10-decimal
// text does not fit a 64-bit key), with one table.
template <class OnCount>
void count_wide_value_groups(const std::vector<double>& values, OnCount on_count) {
  CountTable<Key128> table(values.size());
  for (const double x : values) table.add(value_group_key(x));
  table.for_each_count(on_count);
}

// The group of a real value as a 64-bit key, for |x| below 2^29, NaN and the infinities (false
// for other values). With r = |x| * 10^10 rounded half to even (the digits of the 10-decimal
// text), the key is 2r + sign; NaN, +inf and -inf take the three largest keys. r stays below
// 2^29 * 10^10 < 2^63, so no finite key reaches them. Values from 2^29 up have texts with
// other digits (they differ from every smaller value's text in the integer part), so the two
// kinds of groups never meet.
constexpr double kNarrowKeyLimit = 536870912.0;  // 2^29
constexpr std::uint64_t kNanKey = ~std::uint64_t{0};
constexpr std::uint64_t kPosInfKey = ~std::uint64_t{0} - 1;
constexpr std::uint64_t kNegInfKey = ~std::uint64_t{0} - 2;

[[gnu::always_inline]] inline bool narrow_value_key(double x, std::uint64_t& key) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t sign = bits >> 63;
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0x7ff) {
    key = (bits & ((1ULL << 52) - 1)) != 0 ? kNanKey : (sign != 0 ? kNegInfKey : kPosInfKey);
    return true;
  }
  // Fast path: y = |x| * 1e10 rounded to a double is within y * 2^-53 of the exact product p
  // (1e10 is exact). Below 2^52 the integer part t and the fraction f = y - t are exact, so
  // unless f is within y * 2^-51 of one half, p - t lies on the same side of one half as f and
  // p rounds to t + (f > 1/2). Near-ties (and larger values) take the exact integer path.
  const double y = std::fabs(x) * 1e10;
  if (y < 0x1p52) {
    const auto t = static_cast<std::uint64_t>(y);
    const double f = y - static_cast<double>(t);
    if (std::fabs(f - 0.5) > y * 0x1p-51) {
      key = ((t + (f > 0.5 ? 1 : 0)) << 1) | sign;
      return true;
    }
  }
  if (!(std::fabs(x) < kNarrowKeyLimit)) return false;
  const std::uint64_t fraction = bits & ((1ULL << 52) - 1);
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (1ULL << 52);
  const int exponent = biased == 0 ? -1074 : biased - 1075;
  // |x| = mantissa * 2^exponent with exponent <= -24, so the text's digits are
  // mantissa * 5^10 * 2^(exponent + 10) rounded half to even, a right shift by >= 14.
  // Rounding half to even without a branch: adding half - 1 plus the last kept bit carries
  // into the kept bits exactly when the rest is above one half, or is one half and the kept
  // value is odd.
  const int shift = -(exponent + 10);
  std::uint64_t rounded = 0;
  if (shift < 100) {  // beyond that the product (< 2^77) is far below one half
    const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * 9765625U;
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    const unsigned __int128 odd = (product >> shift) & 1;
    rounded = static_cast<std::uint64_t>((product + (half - 1) + odd) >> shift);
  }
  key = (rounded << 1) | sign;
  return true;
}

bool dense_value_groups(const double* p, std::size_t n, CountEntropy& groups,
                        std::vector<double>& wide);

// Whether the vector starts with long runs of equal values (a price that stays put over many
// trades): count_keys then counts most elements by comparing them with their predecessor,
// which is cheaper than building their keys.
inline bool mostly_runs(const double* p, std::size_t n) {
  const std::size_t m = std::min<std::size_t>(n, 8192);
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < m; ++i) {
    repeats += std::bit_cast<std::uint64_t>(p[i]) == std::bit_cast<std::uint64_t>(p[i - 1]) ? 1 : 0;
  }
  return repeats * 4 > m * 3;
}

template <class Source>
double value_entropy_of(const Source& src) {
  if (src.size() == 0) return 0.0;
  CountEntropy sum(src.size());
  std::vector<double> wide;  // values from 2^29 up, grouped with 128-bit keys
  if constexpr (std::is_same_v<Source, VectorSource<double>>) {
    if (src.v.contiguous() && !mostly_runs(src.v.data(), src.size()) &&
        dense_value_groups(src.v.data(), src.size(), sum, wide)) {
      if (!wide.empty()) count_wide_value_groups(wide, [&](std::uint64_t c) { sum.add(c); });
      return sum.value();
    }
  }
  count_keys(
      src, [](double x, std::uint64_t& key) { return narrow_value_key(x, key); },
      [&](double x) { wide.push_back(x); }, sum);
  if (!wide.empty()) count_wide_value_groups(wide, [&](std::uint64_t c) { sum.add(c); });
  return sum.value();
}

// Integers whose range spans at most this many values (and no more than the element count) are
// counted in an array indexed by value - min instead of a hash table.
constexpr std::uint64_t kDirectRangeLimit = std::uint64_t{1} << 26;

// Range of a contiguous int64 vector; the loop is plain so that it runs in vector lanes, and is
// compiled once for the baseline and once for AVX2.
[[gnu::always_inline]] inline void int_range_body(const std::int64_t* p, std::size_t n,
                                                  std::int64_t& lo, std::int64_t& hi) {
  std::int64_t a = lo, b = hi;
  for (std::size_t i = 0; i < n; ++i) {
    a = p[i] < a ? p[i] : a;
    b = p[i] > b ? p[i] : b;
  }
  lo = a;
  hi = b;
}
void int_range_plain(const std::int64_t* p, std::size_t n, std::int64_t& lo, std::int64_t& hi) {
  int_range_body(p, n, lo, hi);
}
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void int_range_avx2(const std::int64_t* p, std::size_t n, std::int64_t& lo,
                                            std::int64_t& hi) {
  int_range_body(p, n, lo, hi);
}
#endif

// Counts of the values of a contiguous vector in [base, base + counts.size()), spread over four
// interleaved tables: a run of equal values then adds to four counters in turn instead of
// waiting on one.
constexpr std::size_t kInterleavedCountLimit = std::size_t{1} << 16;
void count_interleaved(const std::int64_t* p, std::size_t n, std::uint64_t base,
                       std::vector<std::uint32_t>& counts) {
  const std::size_t width = counts.size();
  std::vector<std::uint32_t> four(4 * width, 0);
  std::uint32_t* c0 = four.data();
  std::uint32_t* c1 = c0 + width;
  std::uint32_t* c2 = c1 + width;
  std::uint32_t* c3 = c2 + width;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++c0[static_cast<std::uint64_t>(p[i]) - base];
    ++c1[static_cast<std::uint64_t>(p[i + 1]) - base];
    ++c2[static_cast<std::uint64_t>(p[i + 2]) - base];
    ++c3[static_cast<std::uint64_t>(p[i + 3]) - base];
  }
  for (; i < n; ++i) ++c0[static_cast<std::uint64_t>(p[i]) - base];
  for (std::size_t v = 0; v < width; ++v) counts[v] = c0[v] + c1[v] + c2[v] + c3[v];
}

template <class Source>
double integer_entropy_of(const Source& src) {
  const std::size_t n = src.size();
  if (n == 0) return 0.0;
  CountEntropy sum(n);
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  const std::int64_t* dense = nullptr;  // the values, when they are one contiguous vector
  if constexpr (std::is_same_v<Source, VectorSource<std::int64_t>>) {
    if (src.v.contiguous()) dense = src.v.data();
  }
  if (dense != nullptr) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (platform::use_avx2()) {
      int_range_avx2(dense, n, lo, hi);
    } else {
      int_range_plain(dense, n, lo, hi);
    }
#else
    int_range_plain(dense, n, lo, hi);
#endif
  } else {
    src.each([&](std::int64_t x) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    });
  }
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span < kDirectRangeLimit && span < n && n <= 0xffffffffu) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(span) + 1, 0);
    const auto base = static_cast<std::uint64_t>(lo);
    if (dense != nullptr && counts.size() <= kInterleavedCountLimit) {
      count_interleaved(dense, n, base, counts);
    } else {
      src.each([&](std::int64_t x) { ++counts[static_cast<std::uint64_t>(x) - base]; });
    }
    for (const std::uint32_t c : counts) {
      if (c != 0) sum.add(c);
    }
    return sum.value();
  }
  count_keys(
      src,
      [](std::int64_t x, std::uint64_t& key) {
        key = static_cast<std::uint64_t>(x);
        return true;
      },
      [](std::int64_t) {}, sum);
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

// The range pass and the binning of equal-width bins over contiguous values, in vector lanes
// (4 with AVX2, else 2). Lane by lane they compute what the element-wise code computes: the
// comparisons skip NaN the same way, and IEEE subtraction and division are correctly rounded in
// every lane, so every value gets the same bin. (The smallest value may come out as 0.0 where
// the element-wise pass keeps -0.0 or the reverse; the bins are the same either way.)
#if defined(__x86_64__) && defined(__GNUC__)
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef std::int32_t Int2 __attribute__((vector_size(8)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));

template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  V v;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = x;
  return v;
}
template <class V>
[[gnu::always_inline]] inline V load_vec(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Smallest and largest non-NaN value and how many there are.
template <class V>
[[gnu::always_inline]] inline void range_body(const double* p, std::size_t n, double& lo,
                                              double& hi, std::size_t& count) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  V vlo = splat<V>(std::numeric_limits<double>::infinity());
  V vhi = -vlo;
  V vcount = splat<V>(0.0);  // exact: at most n / lanes per lane, far below 2^53
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const V x = load_vec<V>(p + i);
    vlo = x < vlo ? x : vlo;
    vhi = x > vhi ? x : vhi;
    vcount += x == x ? splat<V>(1.0) : splat<V>(0.0);
  }
  double c = 0.0;
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (vlo[l] < lo) lo = vlo[l];
    if (vhi[l] > hi) hi = vhi[l];
    c += vcount[l];
  }
  count = static_cast<std::size_t>(c);
  for (; i < n; ++i) {
    const double x = p[i];
    if (x < lo) lo = x;
    if (x > hi) hi = x;
    count += x == x ? 1 : 0;
  }
}

// Bin of each of n values: NaN -> n_bins, else floor((x - lo) / width) with a negative or NaN
// quotient taken as 0, capped at last (last < 2^31).
template <class V, class I>
[[gnu::always_inline]] inline void bins_body(const double* p, std::size_t n, double lo,
                                             double width, std::uint32_t last, std::uint32_t n_bins,
                                             std::uint32_t* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  const V vlo = splat<V>(lo), vwidth = splat<V>(width), vlast = splat<V>(last), one = splat<V>(1.0),
          zero = splat<V>(0.0);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const V x = load_vec<V>(p + i);
    const V q = (x - vlo) / vwidth;
    // From 1 up truncation is the floor; the cap applies before converting, so every lane
    // converts a value in [0, last].
    const V capped = q >= one ? (q < vlast ? q : vlast) : zero;
    const I b = __builtin_convertvector(capped, I);
    for (std::size_t l = 0; l < kLanes; ++l) {
      out[i + l] = x[l] == x[l] ? static_cast<std::uint32_t>(b[l]) : n_bins;
    }
  }
  for (; i < n; ++i) {
    const double x = p[i];
    if (std::isnan(x)) {
      out[i] = n_bins;
      continue;
    }
    const double q = (x - lo) / width;
    out[i] = q >= 1.0 ? static_cast<std::uint32_t>(q < last ? q : last) : 0;
  }
}

void range_sse2(const double* p, std::size_t n, double& lo, double& hi, std::size_t& count) {
  range_body<Vec2>(p, n, lo, hi, count);
}
[[gnu::target("avx2")]] void range_avx2(const double* p, std::size_t n, double& lo, double& hi,
                                        std::size_t& count) {
  range_body<Vec4>(p, n, lo, hi, count);
}
void bins_sse2(const double* p, std::size_t n, double lo, double width, std::uint32_t last,
               std::uint32_t n_bins, std::uint32_t* out) {
  bins_body<Vec2, Int2>(p, n, lo, width, last, n_bins, out);
}
[[gnu::target("avx2")]] void bins_avx2(const double* p, std::size_t n, double lo, double width,
                                       std::uint32_t last, std::uint32_t n_bins,
                                       std::uint32_t* out) {
  bins_body<Vec4, Int4>(p, n, lo, width, last, n_bins, out);
}
constexpr bool kVectorBins = true;
#else
constexpr bool kVectorBins = false;
#endif

// --- value groups of a contiguous vector with few distinct values --------------------------------

// Keys of a block of values by the fast path of narrow_value_key; an element whose key needs
// the exact path (NaN, infinities, near-ties, large values) is marked in `slow` (its key is
// then left unspecified).
void block_keys_scalar(const double* p, std::size_t n, std::uint64_t* keys, unsigned char* slow) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(p[i]);
    const double y = std::fabs(p[i]) * 1e10;
    bool fast = false;
    std::uint64_t key = 0;
    if (y < 0x1p52) {
      const auto t = static_cast<std::uint64_t>(y);
      const double f = y - static_cast<double>(t);
      if (std::fabs(f - 0.5) > y * 0x1p-51) {
        key = ((t + (f > 0.5 ? 1 : 0)) << 1) | (bits >> 63);
        fast = true;
      }
    }
    keys[i] = key;
    slow[i] = fast ? 0 : 1;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same four values at a time: floor(y) in double lanes is the truncation of the scalar path
// (y >= 0), and an integer below 2^53 is read from the bits of its sum with 2^52.
[[gnu::target("avx2")]] void block_keys_avx2(const double* p, std::size_t n, std::uint64_t* keys,
                                             unsigned char* slow) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d scale = _mm256_set1_pd(1e10);
  const __m256d limit = _mm256_set1_pd(0x1p52);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d tie_width = _mm256_set1_pd(0x1p-51);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i magic = _mm256_castpd_si256(limit);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(p + i);
    const __m256d y = _mm256_mul_pd(_mm256_and_pd(x, abs_mask), scale);
    const __m256d t = _mm256_floor_pd(y);
    const __m256d f = _mm256_sub_pd(y, t);
    const __m256d off = _mm256_and_pd(_mm256_sub_pd(f, half), abs_mask);
    const __m256d fast = _mm256_and_pd(_mm256_cmp_pd(y, limit, _CMP_LT_OQ),
                                       _mm256_cmp_pd(off, _mm256_mul_pd(y, tie_width), _CMP_GT_OQ));
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, half, _CMP_GT_OQ), one);
    const __m256d r = _mm256_add_pd(_mm256_add_pd(t, up), limit);
    const __m256i digits = _mm256_sub_epi64(_mm256_castpd_si256(r), magic);
    const __m256i sign = _mm256_srli_epi64(_mm256_castpd_si256(x), 63);
    const __m256i key = _mm256_or_si256(_mm256_slli_epi64(digits, 1), sign);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + i), key);
    const int mask = _mm256_movemask_pd(fast);
    for (int j = 0; j < 4; ++j) slow[i + static_cast<std::size_t>(j)] = ((mask >> j) & 1) ? 0 : 1;
  }
  block_keys_scalar(p + i, n - i, keys + i, slow + i);
}
#endif

// Counts of 64-bit keys at a low load (at most a quarter full): almost every lookup ends at its
// first slot. The keys are also listed in order of first appearance.
// The most distinct keys counted in one table by dense_value_groups (a table of 4 MiB).
constexpr std::size_t kDenseKeyLimit = std::size_t{1} << 16;

class SparseKeyCounts {
 public:
  SparseKeyCounts() { resize(std::size_t{1} << 12); }
  // Adds one to the count of `key` and returns that count (valid until the next insertion).
  [[gnu::always_inline]] std::uint64_t& add(std::uint64_t key) {
    std::size_t i = static_cast<std::size_t>(hash_key(key) >> shift_);
    while (true) {
      Slot& s = slots_[i];
      if (s.count == 0) return insert(i, key);
      if (s.key == key) {
        ++s.count;
        return s.count;
      }
      i = (i + 1) & mask_;
    }
  }
  std::size_t size() const { return keys_.size(); }
  const std::vector<std::uint64_t>& keys() const { return keys_; }
  std::uint64_t count(std::uint64_t key) const {
    std::size_t i = static_cast<std::size_t>(hash_key(key) >> shift_);
    while (slots_[i].key != key || slots_[i].count == 0) i = (i + 1) & mask_;
    return slots_[i].count;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
  };
  [[gnu::noinline]] std::uint64_t& insert(std::size_t i, std::uint64_t key) {
    if ((keys_.size() + 1) * 4 > slots_.size()) {
      resize(slots_.size() * 2);
      i = static_cast<std::size_t>(hash_key(key) >> shift_);
      while (slots_[i].count != 0) i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key, 1};
    keys_.push_back(key);
    return slots_[i].count;
  }
  void resize(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const Slot& s : old) {
      if (s.count == 0) continue;
      std::size_t i = static_cast<std::size_t>(hash_key(s.key) >> shift_);
      while (slots_[i].count != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> keys_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// The value groups of a contiguous vector counted in blocks: the keys of a block are built at
// once (in vector lanes where the processor has them), then counted in one small table. False
// when the vector has more distinct keys than count_keys keeps in one table; `groups` and `wide`
// are then untouched and the caller counts in partitions.
bool dense_value_groups(const double* p, std::size_t n, CountEntropy& groups,
                        std::vector<double>& wide) {
  constexpr std::size_t kBlock = 512;
  SparseKeyCounts table;
  std::vector<double> skipped;
  std::uint64_t keys[kBlock];
  unsigned char slow[kBlock];
#if defined(__x86_64__) && defined(__GNUC__)
  const bool avx2 = platform::use_avx2();
#endif
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    const double* block = p + start;
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx2) {
      block_keys_avx2(block, m, keys, slow);
    } else {
      block_keys_scalar(block, m, keys, slow);
    }
#else
    block_keys_scalar(block, m, keys, slow);
#endif
    for (std::size_t j = 0; j < m; ++j) {
      std::uint64_t key = keys[j];
      if (slow[j] != 0 && !narrow_value_key(block[j], key)) {
        skipped.push_back(block[j]);
        continue;
      }
      table.add(key);
      if (table.size() > kDenseKeyLimit) return false;
    }
  }
  if (table.size() > kSmallTableLimit) {
    // count_keys would have counted these in partitions, in another order; the order only
    // matters for groups too large for the tally of group sizes.
    for (const std::uint64_t key : table.keys()) {
      if (table.count(key) >= CountEntropy::kTallied) return false;
    }
    for (const std::uint64_t key : table.keys()) groups.add(table.count(key));
    wide = std::move(skipped);
    return true;
  }
  // The groups are summed in the order of count_keys' table, which follows from inserting the
  // keys in order of first appearance.
  KeyCounts ordered;
  for (const std::uint64_t key : table.keys())
    ordered.count_of(key, hash_key(key)) = table.count(key);
  ordered.for_each_count([&](std::uint64_t c) { groups.add(c); });
  wide = std::move(skipped);
  return true;
}

// Entropy of the bins of the elements, NaNs forming bin n_bins; only the group sizes matter.
template <class Source>
double equal_width_entropy(const Source& src, std::uint32_t n_bins) {
  const std::size_t n = src.size();
  const double* dense = nullptr;  // the values, when they are one contiguous vector
  if constexpr (std::is_same_v<Source, VectorSource<double>>) {
    if (src.v.contiguous()) dense = src.v.data();
  }
  std::size_t finite_count = 0;  // non-NaN values, infinities included
  double lo = 0.0, hi = 0.0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (dense != nullptr) {
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    if (platform::use_avx2()) {
      range_avx2(dense, n, lo, hi, finite_count);
    } else {
      range_sse2(dense, n, lo, hi, finite_count);
    }
  }
#endif
  if (dense == nullptr) {
    src.each([&](double x) {
      if (std::isnan(x)) return;
      if (finite_count++ == 0) {
        lo = hi = x;
      } else {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      }
    });
  }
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
    if (kVectorBins && dense != nullptr && last < (std::uint32_t{1} << 31)) {
#if defined(__x86_64__) && defined(__GNUC__)
      constexpr std::size_t kBlock = 1024;
      std::uint32_t bins[kBlock];
      for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        if (platform::use_avx2()) {
          bins_avx2(dense + first, count, lo, width, last, n_bins, bins);
        } else {
          bins_sse2(dense + first, count, lo, width, last, n_bins, bins);
        }
        for (std::size_t j = 0; j < count; ++j) ++counts[bins[j]];
      }
#endif
    } else {
      src.each([&](double x) { ++counts[bin_of(x)]; });
    }
    for (std::uint64_t c : counts) {
      if (c != 0) sum.add(c);
    }
  } else {
    count_keys(
        src,
        [&](double x, std::uint64_t& key) {
          key = bin_of(x);
          return true;
        },
        [](double) {}, sum);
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
