// A stable least-significant-digit radix sort of (key, position) pairs by key. Pairs built in
// position order therefore end up ordered by (key, position), which is a stable sort by value
// for the keys of sort_key.hpp. Byte digits whose value is the same in every key are skipped,
// so keys that differ only in a few bytes (small integers, prices, order numbers and times of
// one day) take a few passes, in time linear in the number of pairs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/common/sort_key.hpp"

namespace lumora {

inline void radix_sort_by_key(std::vector<KeyedPosition>& items,
                              std::vector<KeyedPosition>& scratch) {
  const std::size_t n = items.size();
  if (n > 0xffffffffu) {  // beyond the 32-bit digit counters
    std::stable_sort(items.begin(), items.end(),
                     [](const KeyedPosition& a, const KeyedPosition& b) { return a.key < b.key; });
    return;
  }
  if (n < 64) {
    // Few items: an insertion sort by key keeps equal keys in order.
    for (std::size_t i = 1; i < n; ++i) {
      const KeyedPosition v = items[i];
      std::size_t j = i;
      while (j > 0 && v.key < items[j - 1].key) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = v;
    }
    return;
  }
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (const KeyedPosition& it : items) {
    std::uint64_t k = it.key;
    for (int d = 0; d < 8; ++d, k >>= 8) ++counts[d][k & 0xff];
  }
  scratch.resize(n);
  KeyedPosition* src = items.data();
  KeyedPosition* dst = scratch.data();
  for (int d = 0; d < 8; ++d) {
    std::array<std::uint32_t, 256>& c = counts[d];
    const std::uint64_t first_digit = (src[0].key >> (8 * d)) & 0xff;
    if (c[first_digit] == n) continue;  // every key has this digit
    std::uint32_t offset = 0;
    for (std::uint32_t& slot : c) {
      const std::uint32_t count = slot;
      slot = offset;
      offset += count;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const KeyedPosition v = src[i];
      dst[c[(v.key >> (8 * d)) & 0xff]++] = v;
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::copy(src, src + n, items.data());
}

}  // namespace lumora
