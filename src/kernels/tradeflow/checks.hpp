// Argument checks shared by the trade-flow kernels.
#pragma once

#include <cstddef>
#include <string>

#include "kernels/common/errors.hpp"

namespace lumora::tradeflow::detail {

// Series indexed by the rows of `times` must have at least that many rows; a shorter one would be
// read past its end, so it is refused before any computation.
inline void require_rows(const char* name, std::ptrdiff_t length, std::ptrdiff_t rows) {
  if (length < rows) {
    throw ValueError(std::string(name) + " 的长度 (" + std::to_string(length) +
                     ") 小于 times 的长度 (" + std::to_string(rows) + ")");
  }
}

}  // namespace lumora::tradeflow::detail
