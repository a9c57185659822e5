// UTF-8 decoding with replacement of invalid subparts.
#include "kernels/common/utf8.hpp"

namespace lumora {
namespace {

// Decodes `bytes`, calling emit(code point) for each character and for each maximal invalid
// subpart (as U+FFFD). Returns false when anything was replaced.
template <class Emit>
bool decode_utf8(std::string_view bytes, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  bool valid = true;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      emit(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t j = i + 1;
    bool ok = len != 0;
    for (std::size_t k = 1; ok && k < len; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const unsigned char c = s[j];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      emit(cp);
    } else {
      valid = false;
      emit(U'\uFFFD');
    }
    i = j;  // a failed sequence consumes its lead byte and the continuation bytes it accepted
  }
  return valid;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (b >= 0x80) return decode_utf8(bytes, [](char32_t) {});
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  decode_utf8(bytes, [&out](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::size_t decode_utf8_lossy_ucs4(std::string_view bytes, char32_t* out) {
  std::size_t count = 0;
  decode_utf8(bytes, [&](char32_t cp) {
    if (out != nullptr) out[count] = cp;
    ++count;
  });
  return count;
}

}  // namespace lumora
