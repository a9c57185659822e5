// An open-addressing table that numbers distinct words in first-appearance order. Words are
// views into text that outlives the table. Linear probing over a power-of-two slot array kept
// at most half full; each slot keeps the word's full hash so most probes compare no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::text {

// Seeded once per process, so that no fixed input can be crafted to collide.
std::uint64_t word_hash_seed();

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t hash_word(std::string_view w, std::uint64_t seed) {
  std::uint64_t h = seed ^ (w.size() * 0x9e3779b97f4a7c15ULL);
  std::size_t i = 0;
  for (; i + 8 <= w.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, w.data() + i, 8);
    h = mix64(h ^ chunk);
  }
  if (i < w.size()) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, w.data() + i, w.size() - i);
    h = mix64(h ^ chunk);
  }
  return h;
}

class WordIndex {
 public:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  explicit WordIndex(std::size_t expected = 8) : seed_(word_hash_seed()) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // The word's number, and whether it was new.
  std::pair<std::size_t, bool> insert(std::string_view w) {
    const std::uint64_t h = hash_word(w, seed_);
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.number == 0) {
        words_.push_back(w);
        s.hash = h;
        s.number = words_.size();
        if (words_.size() * 2 > slots_.size()) grow();
        return {words_.size() - 1, true};
      }
      if (s.hash == h && words_[s.number - 1] == w) return {s.number - 1, false};
      i = (i + 1) & mask_;
    }
  }

  std::size_t find(std::string_view w) const {
    const std::uint64_t h = hash_word(w, seed_);
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.number == 0) return kAbsent;
      if (s.hash == h && words_[s.number - 1] == w) return s.number - 1;
      i = (i + 1) & mask_;
    }
  }

  std::size_t size() const { return words_.size(); }
  // The distinct words in first-appearance order.
  const std::vector<std::string_view>& words() const { return words_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t number = 0;  // 1 + position in words_; 0 marks an empty slot
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.number == 0) continue;
      std::size_t i = static_cast<std::size_t>(s.hash) & mask_;
      while (slots_[i].number != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::string_view> words_;
};

}  // namespace lumora::text
