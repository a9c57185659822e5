// UTF-8 decoding with replacement, as Python's bytes.decode("utf-8", "replace") does it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumora {

// The text of `bytes` with every maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The same decoding as code points written to `out` (room for bytes.size() values, or null to
// only count them); returns the number of code points.
std::size_t decode_utf8_lossy_ucs4(std::string_view bytes, char32_t* out);
// True when `bytes` is well-formed UTF-8 (then the lossy decoding is the bytes themselves).
bool is_valid_utf8(std::string_view bytes);
// Appends the UTF-8 encoding of code point `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace lumora
