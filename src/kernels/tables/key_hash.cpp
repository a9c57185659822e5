// Per-map hash seeds and the byte-string hash.
#include "key_hash.hpp"

#include <atomic>
#include <cstring>
#include <random>

namespace lumora::tables {

std::uint64_t new_hash_seed() {
  // The random base is drawn once per process from two 32-bit draws.
  static const std::uint64_t base = [] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // Each call takes a distinct counter value, so successive maps get different seeds. Relaxed
  // order suffices because only the counter's uniqueness matters.
  return mix64(base + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
}

std::size_t BytesHash::operator()(std::string_view s) const {
  // The length enters the starting state because the tail word is zero-padded. Otherwise "ab" and
  // "ab\0" would hash alike.
  std::uint64_t h = seed ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = mix64(h ^ w);
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    // The extra constant sets the padded tail apart from a full word.
    h = mix64(h ^ w ^ 0xff51afd7ed558ccdULL);
  }
  return static_cast<std::size_t>(mix64(h));
}

}  // namespace lumora::tables
