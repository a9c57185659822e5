// Word-level sentence comparison: word-count vectors over a shared vocabulary, the Jaccard
// similarity of word sets and the word edit distance (size of the symmetric difference).
//
// A word is a maximal run of non-whitespace characters (Unicode White_Space) after cleaning.
// The vectorising functions clean by deleting every "."; the set functions keep only
// alphanumeric characters (Unicode Alphabetic or a number, Nd/Nl/No) and whitespace. Words are
// compared as exact UTF-8 byte strings, without case folding.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumora::text {

using CountVector = std::vector<std::uint64_t>;

// The two sentences' word counts over their joint vocabulary. Positions follow the order in
// which words first appear (first sentence, then second); both vectors use the same order.
std::pair<CountVector, CountVector> vectorize_sentences(const std::string& sentence1,
                                                        const std::string& sentence2);

// One count vector per sentence over the vocabulary of all of them, in first-appearance order.
std::vector<CountVector> vectorize_sentences_list(const std::vector<std::string>& sentences);

// |A ∩ B| / |A ∪ B| of the two word sets; 0.0 when neither has a word.
double jaccard_similarity(const std::string& str1, const std::string& str2);

// |A \ B| + |B \ A| of the two word sets.
std::uint64_t min_word_edit_distance(const std::string& str1, const std::string& str2);

// The character classes, by code point.
bool is_whitespace(char32_t cp);
bool is_alphanumeric(char32_t cp);

}  // namespace lumora::text
