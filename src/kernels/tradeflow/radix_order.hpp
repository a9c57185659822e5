// A stable least-significant-digit radix sort of (key, index) pairs by key, for grouping and
// ordering the records of a trading day in time linear in their number: pairs built in index
// order end up ordered by (key, index). Byte digits that are the same in every key are skipped,
// so keys that differ in a few low bytes (order numbers, prices, times of one day) take a few
// passes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora::tradeflow::detail {

struct KeyedIndex {
  std::uint64_t key;
  std::uint64_t index;
};

// The key whose unsigned order is the numeric order of a non-NaN double; -0.0 and 0.0 share it.
inline std::uint64_t ascending_key(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The key whose unsigned order is the order of a signed integer.
inline std::uint64_t ascending_key(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

inline void radix_sort_by_key(std::vector<KeyedIndex>& items, std::vector<KeyedIndex>& scratch) {
  const std::size_t n = items.size();
  if (n < 64 || n > 0xffffffffu) {  // few items, or beyond the 32-bit digit counters
    std::stable_sort(items.begin(), items.end(),
                     [](const KeyedIndex& a, const KeyedIndex& b) { return a.key < b.key; });
    return;
  }
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (const KeyedIndex& it : items) {
    std::uint64_t k = it.key;
    for (int d = 0; d < 8; ++d, k >>= 8) ++counts[d][k & 0xff];
  }
  scratch.resize(n);
  KeyedIndex* src = items.data();
  KeyedIndex* dst = scratch.data();
  for (int d = 0; d < 8; ++d) {
    std::array<std::uint32_t, 256>& c = counts[d];
    if (c[(src[0].key >> (8 * d)) & 0xff] == n) continue;  // every key has this digit
    std::uint32_t offset = 0;
    for (std::uint32_t& slot : c) {
      const std::uint32_t count = slot;
      slot = offset;
      offset += count;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const KeyedIndex v = src[i];
      dst[c[(v.key >> (8 * d)) & 0xff]++] = v;
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::copy(src, src + n, items.data());
}

}  // namespace lumora::tradeflow::detail
