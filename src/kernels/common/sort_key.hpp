// Sorting doubles through unsigned keys: the key order is the numeric order of non-NaN values,
// and (key, position) pairs sort like a stable sort by value.
#pragma once

#include <bit>
#include <cstdint>

namespace lumora {

// -0.0 and 0.0 get the same key, so equal values stay in position order.
inline std::uint64_t ascending_key(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The key whose unsigned order is the order of a signed integer.
inline std::uint64_t ascending_key(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

inline double value_of_ascending_key(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
  return std::bit_cast<double>(bits);
}

// A value's key and its position; sorting these by (key, pos) is a stable sort by value.
struct KeyedPosition {
  std::uint64_t key;
  std::uint64_t pos;
  bool operator<(const KeyedPosition& o) const {
    return key < o.key || (key == o.key && pos < o.pos);
  }
};

}  // namespace lumora
