// Hashing for the table kernels: seeded, avalanching hashers for 64-bit words and for rows of
// several words, and the flat hash map they are used with.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace lumora::tables {

// splitmix64's finaliser: a bijection with full avalanche.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A fresh seed for each map: a per-process random value combined with a counter, so that a
// crafted set of keys cannot be made to collide in every call.
std::uint64_t new_hash_seed();

// Hashes one 64-bit word.
struct WordHash {
  using is_avalanching = std::true_type;
  std::uint64_t seed = new_hash_seed();
  std::size_t operator()(std::uint64_t w) const {
    return static_cast<std::size_t>(mix64(w ^ seed));
  }
};

// Hashes and compares rows of `width` words, identified by a pointer to their first word. The
// pointed-to storage outlives the map.
struct RowHash {
  using is_avalanching = std::true_type;
  std::size_t width = 0;
  std::uint64_t seed = new_hash_seed();
  std::size_t operator()(const std::uint64_t* row) const {
    std::uint64_t h = seed;
    for (std::size_t t = 0; t < width; ++t) h = mix64(h ^ row[t]) + 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h);
  }
};
struct RowEqual {
  std::size_t width = 0;
  bool operator()(const std::uint64_t* a, const std::uint64_t* b) const {
    for (std::size_t t = 0; t < width; ++t) {
      if (a[t] != b[t]) return false;
    }
    return true;
  }
};

// Hashes byte strings (looked up by string_view, stored as std::string).
struct BytesHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::uint64_t seed = new_hash_seed();
  std::size_t operator()(std::string_view s) const;
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class K, class V, class Hash, class Eq = std::equal_to<K>>
using FlatMap = boost::unordered_flat_map<K, V, Hash, Eq>;

}  // namespace lumora::tables
