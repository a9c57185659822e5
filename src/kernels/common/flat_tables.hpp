// Open-addressing hash tables of the entropy and trade-flow kernels: a counter of keys and an
// insertion-ordered index from order numbers to dense positions. Both use linear probing over a
// power-of-two slot array kept at most half full, so a lookup is one or two cache lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumora {

// splitmix64's finaliser: a bijection with full avalanche, so clustered keys (consecutive order
// numbers, values that differ only in high bits) still spread over the table.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A 128-bit key (the value-group key of a real number).
struct Key128 {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const Key128&) const = default;
};

inline std::uint64_t hash_key(std::uint64_t k) { return mix64(k); }
inline std::uint64_t hash_key(const Key128& k) {
  return mix64(k.lo ^ (k.hi * 0x9e3779b97f4a7c15ULL));
}

// Counts occurrences of keys. A slot is empty while its count is 0.
template <class Key>
class CountTable {
 public:
  CountTable() { rebuild(kInitialCapacity); }
  // Sized so that `expected` distinct keys fit without growing.
  explicit CountTable(std::size_t expected) {
    std::size_t capacity = kInitialCapacity;
    while (capacity < expected * 2) capacity *= 2;
    rebuild(capacity);
  }

  // Empties the table, keeping its capacity.
  void clear() {
    if (size_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

  void add(const Key& key) {
    std::size_t i = static_cast<std::size_t>(hash_key(key)) & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.count == 0) {
        s.key = key;
        s.count = 1;
        if (++size_ * 2 > slots_.size()) rebuild(slots_.size() * 2);
        return;
      }
      if (s.key == key) {
        ++s.count;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  std::size_t size() const { return size_; }

  // Calls f(count) for every key present, in slot order.
  template <class F>
  void for_each_count(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.count != 0) f(s.count);
    }
  }

 private:
  static constexpr std::size_t kInitialCapacity = 64;
  struct Slot {
    Key key{};
    std::uint64_t count = 0;
  };

  void rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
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

// Maps int64 keys to dense positions 0, 1, 2, ... in order of first insertion. The newest keys
// can be removed again (truncate), which restores exactly the table the remaining keys had:
// inserting a key only fills one empty slot, and a rebuild re-inserts the keys in position
// order, so the table is always the one obtained by inserting the keys in order.
class DenseIndex {
 public:
  DenseIndex() { rebuild(kInitialCapacity); }

  // Position of `key`, inserting it at position size() when absent; second is true if inserted.
  std::pair<std::size_t, bool> insert(std::int64_t key) {
    std::size_t i = slot_of(key);
    if (slots_[i].pos != kEmpty) return {slots_[i].pos, false};
    const std::size_t pos = keys_.size();
    slots_[i] = Slot{key, pos};
    keys_.push_back(key);
    if (keys_.size() * 2 > slots_.size()) rebuild(slots_.size() * 2);
    return {pos, true};
  }

  std::size_t size() const { return keys_.size(); }

  // Removes the keys at positions >= n, newest first.
  void truncate(std::size_t n) {
    while (keys_.size() > n) {
      slots_[slot_of(keys_.back())].pos = kEmpty;
      keys_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kInitialCapacity = 64;
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::int64_t key = 0;
    std::size_t pos = kEmpty;
  };

  // The slot holding `key`, or the empty slot where it would go.
  std::size_t slot_of(std::int64_t key) const {
    std::size_t i = static_cast<std::size_t>(hash_key(static_cast<std::uint64_t>(key))) & mask_;
    while (slots_[i].pos != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
    return i;
  }

  void rebuild(std::size_t capacity) {
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (std::size_t p = 0; p < keys_.size(); ++p) {
      slots_[slot_of(keys_[p])] = Slot{keys_[p], p};
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::int64_t> keys_;
  std::size_t mask_ = 0;
};

}  // namespace lumora
