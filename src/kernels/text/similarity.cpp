// Word splitting, cleaning and the four sentence comparisons.
#include "kernels/text/similarity.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>

#include "kernels/text/unicode_tables.hpp"
#include "kernels/text/word_index.hpp"

namespace lumora::text {
namespace {

template <std::size_t N>
bool in_ranges(const unicode::CodeRange (&table)[N], char32_t cp) {
  const auto* end = table + N;
  // First range whose last code point is >= cp.
  const auto* it =
      std::lower_bound(table, end, static_cast<std::uint32_t>(cp),
                       [](const unicode::CodeRange& r, std::uint32_t v) { return r.last < v; });
  return it != end && it->first <= cp;
}

// Character classes of the ASCII range, looked up without a search.
enum : unsigned char { kOther = 0, kSpace = 1, kAlnum = 2 };
constexpr std::array<unsigned char, 128> kAsciiClass = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) t[c] = kSpace;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) t[c] = kAlnum;
  }
  return t;
}();

// A code point that no class contains, for bytes that do not start a valid UTF-8 sequence.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character at text[i]; returns its length in bytes (at least 1). Arguments come
// from Python str values and are valid UTF-8; anything else is read one byte at a time as a
// character of no class.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t value;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
  } else {
    cp = kInvalid;
    return 1;
  }
  if (i + len > text.size()) {
    cp = kInvalid;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      cp = kInvalid;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

unsigned char classify(char32_t cp) {
  if (cp < 128) return kAsciiClass[cp];
  if (is_whitespace(cp)) return kSpace;
  if (is_alphanumeric(cp)) return kAlnum;
  return kOther;
}

// Calls `word(std::string_view)` for each maximal run of non-whitespace characters.
template <class F>
void for_each_word(std::string_view text, F&& word) {
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = kAsciiClass[b] == kSpace;
    } else {
      char32_t cp;
      len = decode(text, i, cp);
      space = is_whitespace(cp);
    }
    if (space) {
      if (in_word) word(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += len;
  }
  if (in_word) word(text.substr(start));
}

// The sentence without its "." characters (a byte that never occurs inside a multi-byte
// UTF-8 sequence).
std::string without_dots(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '.') out += c;
  return out;
}

// The sentence with only its alphanumeric and whitespace characters.
std::string alphanumeric_only(const std::string& s) {
  std::string out(s.size(), '\0');
  char* to = out.data();
  const std::string_view text(s);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (kAsciiClass[b] != kOther) *to++ = static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode(text, i, cp);
    if (classify(cp) != kOther) {
      std::memcpy(to, text.data() + i, len);
      to += len;
    }
    i += len;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

// A rough upper bound on the distinct words of `bytes` of text, to size a table once.
std::size_t expected_words(std::size_t bytes) {
  return std::min<std::size_t>(bytes / 4 + 1, 1 << 20);
}

WordIndex word_set(std::string_view cleaned) {
  WordIndex set(expected_words(cleaned.size()));
  for_each_word(cleaned, [&](std::string_view w) { set.insert(w); });
  return set;
}

std::uint64_t common_words(const WordIndex& a, const WordIndex& b) {
  const WordIndex& small = a.size() <= b.size() ? a : b;
  const WordIndex& large = a.size() <= b.size() ? b : a;
  std::uint64_t common = 0;
  for (std::string_view w : small.words()) common += large.find(w) != WordIndex::kAbsent;
  return common;
}

// The joint vocabulary of several cleaned sentences, numbered in first-appearance order, and
// each sentence's counts over it.
std::vector<CountVector> count_over_vocabulary(const std::vector<std::string>& cleaned) {
  std::size_t bytes = 0;
  for (const std::string& s : cleaned) bytes += s.size();
  WordIndex vocabulary(expected_words(bytes));
  std::vector<std::vector<std::size_t>> words(cleaned.size());
  for (std::size_t s = 0; s < cleaned.size(); ++s) {
    for_each_word(cleaned[s],
                  [&](std::string_view w) { words[s].push_back(vocabulary.insert(w).first); });
  }
  std::vector<CountVector> counts(cleaned.size());
  for (std::size_t s = 0; s < cleaned.size(); ++s) {
    counts[s].assign(vocabulary.size(), 0);
    for (std::size_t index : words[s]) counts[s][index] += 1;
  }
  return counts;
}

}  // namespace

std::uint64_t word_hash_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      value ^= (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
      // No entropy source: the clock alone still varies between processes.
    }
    return mix64(value);
  }();
  return seed;
}

bool is_whitespace(char32_t cp) { return in_ranges(unicode::kWhitespace, cp); }
bool is_alphanumeric(char32_t cp) { return in_ranges(unicode::kAlphanumeric, cp); }

std::pair<CountVector, CountVector> vectorize_sentences(const std::string& sentence1,
                                                        const std::string& sentence2) {
  auto counts = count_over_vocabulary({without_dots(sentence1), without_dots(sentence2)});
  return {std::move(counts[0]), std::move(counts[1])};
}

std::vector<CountVector> vectorize_sentences_list(const std::vector<std::string>& sentences) {
  std::vector<std::string> cleaned;
  cleaned.reserve(sentences.size());
  for (const std::string& s : sentences) cleaned.push_back(without_dots(s));
  return count_over_vocabulary(cleaned);
}

double jaccard_similarity(const std::string& str1, const std::string& str2) {
  const std::string a = alphanumeric_only(str1);
  const std::string b = alphanumeric_only(str2);
  const WordIndex set_a = word_set(a);
  const WordIndex set_b = word_set(b);
  const std::uint64_t common = common_words(set_a, set_b);
  const std::uint64_t all = set_a.size() + set_b.size() - common;
  if (all == 0) return 0.0;
  return static_cast<double>(common) / static_cast<double>(all);
}

std::uint64_t min_word_edit_distance(const std::string& str1, const std::string& str2) {
  const std::string a = alphanumeric_only(str1);
  const std::string b = alphanumeric_only(str2);
  const WordIndex set_a = word_set(a);
  const WordIndex set_b = word_set(b);
  const std::uint64_t common = common_words(set_a, set_b);
  return (set_a.size() - common) + (set_b.size() - common);
}

}  // namespace lumora::text
