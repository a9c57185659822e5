// Number formatting shared by messages.
#pragma once

#include <charconv>
#include <string>

namespace lumora {

// Shortest digits that read back to the same value, in plain positional notation (never an
// exponent, so a sub-microsecond wait reads 0.000000241). Used for elapsed seconds in timeout
// messages.
inline std::string plain_decimal(double value) {
  char buf[400];  // room for any finite double in fixed notation
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return res.ec == std::errc() ? std::string(buf, res.ptr) : std::to_string(value);
}

}  // namespace lumora
