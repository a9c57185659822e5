// MessagePack encoding of task messages and decoding of worker replies.
#include "kernels/runner/msgpack_frames.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace lumora::runner {

// Writes the low `bytes` bytes of `value`, most significant first. For example, 0x0102 with bytes
// 2 gives 0x01 then 0x02. Higher bits are dropped, which integer() relies on when it writes a
// negative value's two's complement bits.
void MsgpackWriter::big_endian(std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    byte(static_cast<std::uint8_t>(value >> shift));
  }
}

// Picks the smallest map form. A count below 16 goes into the low nibble of 0x80, so 3 entries
// become 0x83. Larger counts use map16 (0xde) or map32 (0xdf), followed by the count in big-endian
// order.
void MsgpackWriter::map_header(std::size_t entries) {
  if (entries < 16) {
    byte(static_cast<std::uint8_t>(0x80 | entries));
  } else if (entries <= 0xFFFF) {
    byte(0xde);
    big_endian(entries, 2);
  } else {
    byte(0xdf);
    big_endian(entries, 4);
  }
}

// Uses the same size steps as map_header, with the array tags: 0x90|n, then 0xdc, then 0xdd.
void MsgpackWriter::array_header(std::size_t items) {
  if (items < 16) {
    byte(static_cast<std::uint8_t>(0x90 | items));
  } else if (items <= 0xFFFF) {
    byte(0xdc);
    big_endian(items, 2);
  } else {
    byte(0xdd);
    big_endian(items, 4);
  }
}

// The length chooses the header: fixstr below 32 (the key "date" gives 0xa4), then str8 up to 255,
// then str16 and str32. The text bytes are appended unchanged after the header.
void MsgpackWriter::str(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 32) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xFF) {
    byte(0xd9);
    big_endian(n, 1);
  } else if (n <= 0xFFFF) {
    byte(0xda);
    big_endian(n, 2);
  } else {
    byte(0xdb);
    big_endian(n, 4);
  }
  out_.append(text);
}

// A value below 0x80 is written as the byte itself. Otherwise the narrowest width that holds it is
// used: 200 becomes 0xcc 0xc8, and 70000 becomes 0xce followed by four bytes.
void MsgpackWriter::unsigned_integer(std::uint64_t value) {
  if (value < 0x80) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFF) {
    byte(0xcc);
    big_endian(value, 1);
  } else if (value <= 0xFFFF) {
    byte(0xcd);
    big_endian(value, 2);
  } else if (value <= 0xFFFFFFFFu) {
    byte(0xce);
    big_endian(value, 4);
  } else {
    byte(0xcf);
    big_endian(value, 8);
  }
}

// Non-negative values use the unsigned forms, so they encode the same way unsigned_integer encodes
// them. Negative values take the narrowest signed width: -1 is the single byte 0xff (negative
// fixint), and -100 is 0xd0 0x9c.
void MsgpackWriter::integer(std::int64_t value) {
  if (value >= 0) {
    unsigned_integer(static_cast<std::uint64_t>(value));
    return;
  }
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    byte(static_cast<std::uint8_t>(bits));  // negative fixint
  } else if (value >= -0x80) {
    byte(0xd0);
    big_endian(bits, 1);
  } else if (value >= -0x8000) {
    byte(0xd1);
    big_endian(bits, 2);
  } else if (value >= -0x80000000LL) {
    byte(0xd2);
    big_endian(bits, 4);
  } else {
    byte(0xd3);
    big_endian(bits, 8);
  }
}

// Always writes the 9-byte float64 form (0xcb), never the float32 form.
void MsgpackWriter::float64(double value) {
  byte(0xcb);
  big_endian(std::bit_cast<std::uint64_t>(value), 8);
}

// Encodes everything around a task's date and code once. head_ ends right after the "date" key, so
// frame() writes the date value next. The outer map declares 3 entries and the "task" map declares
// 2; these counts match what frame() and tail_ complete.
TaskFrames::TaskFrames(std::string_view python_code, std::uint64_t expected_result_length) {
  MsgpackWriter head(head_);
  head.map_header(3);
  head.str("python_code");
  head.str(python_code);
  head.str("task");
  head.map_header(2);
  head.str("date");
  MsgpackWriter tail(tail_);
  tail.str("expected_result_length");
  tail.unsigned_integer(expected_result_length);
}

std::string_view TaskFrames::frame(std::int64_t date, std::string_view code) {
  // Reserves four placeholder bytes for the length prefix, which is filled in once the body's size
  // is known.
  buffer_.assign(4, '\0');
  buffer_.append(head_);
  MsgpackWriter w(buffer_);
  w.integer(date);
  w.str("code");
  w.str(code);
  buffer_.append(tail_);
  // The length excludes the 4-byte prefix. A 300-byte body gives the prefix bytes 0x2c 0x01 0x00
  // 0x00, little-endian.
  const auto n = static_cast<std::uint32_t>(buffer_.size() - 4);
  for (int i = 0; i < 4; ++i)
    buffer_[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  // The view points into buffer_, so the next call to frame() overwrites it.
  return buffer_;
}

namespace {

// Rejects the lead bytes 0x80–0xC1 and those above 0xF4. It narrows the second byte's range after
// 0xE0 and 0xF0 (overlong forms), after 0xED (surrogates) and after 0xF4 (above U+10FFFF). Later
// continuation bytes must lie in 0x80–0xBF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Checks that the whole sequence fits before it indexes p[i + 1] and beyond. A string ending
    // in a lone 0xE2 fails here.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Bounds-checked reader over one MessagePack value stream.
class Reader {
 public:
  // Holds only a cursor and an end pointer. Strings it returns are views into the caller's buffer,
  // valid only as long as that buffer.
  Reader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}

  bool at_end() const { return p_ == end_; }

  std::uint8_t peek() const {
    need(1);
    return *p_;
  }

  // Returns the declared entry count without checking it. Callers pass it through bounded_count
  // before looping.
  std::size_t map_header() {
    const std::uint8_t t = take();
    if ((t & 0xF0) == 0x80) return t & 0x0F;
    if (t == 0xde) return static_cast<std::size_t>(big_endian(2));
    if (t == 0xdf) return static_cast<std::size_t>(big_endian(4));
    throw DecodeError("expected a map");
  }

  std::size_t array_header() {
    const std::uint8_t t = take();
    if ((t & 0xF0) == 0x90) return t & 0x0F;
    if (t == 0xdc) return static_cast<std::size_t>(big_endian(2));
    if (t == 0xdd) return static_cast<std::size_t>(big_endian(4));
    throw DecodeError("expected an array");
  }

  // The length is checked against the bytes left before the view is made. UTF-8 is validated only
  // after the cursor has moved past the string.
  std::string_view str() {
    const std::uint8_t t = take();
    std::size_t n;
    if ((t & 0xE0) == 0xA0) {
      n = t & 0x1F;
    } else if (t == 0xd9) {
      n = static_cast<std::size_t>(big_endian(1));
    } else if (t == 0xda) {
      n = static_cast<std::size_t>(big_endian(2));
    } else if (t == 0xdb) {
      n = static_cast<std::size_t>(big_endian(4));
    } else {
      throw DecodeError("expected a string");
    }
    need(n);
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    if (!valid_utf8(s)) throw DecodeError("invalid UTF-8 in a string");
    return s;
  }

  // Any integer encoding that fits a signed 64-bit value.
  std::int64_t int64() {
    // Bytes below 0x80 are positive fixints. Bytes from 0xE0 up are negative fixints read as int8,
    // so 0xff gives -1. The signed forms cast the raw bits to the narrow signed type to
    // sign-extend them: 0xd1 0xff 0x38 gives -200.
    const std::uint8_t t = take();
    if (t < 0x80) return t;
    if (t >= 0xE0) return static_cast<std::int8_t>(t);
    switch (t) {
      case 0xcc:
        return static_cast<std::int64_t>(big_endian(1));
      case 0xcd:
        return static_cast<std::int64_t>(big_endian(2));
      case 0xce:
        return static_cast<std::int64_t>(big_endian(4));
      case 0xcf: {
        const std::uint64_t v = big_endian(8);
        // A uint64 above INT64_MAX cannot be returned as int64, so it throws.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw DecodeError("integer out of range");
        }
        return static_cast<std::int64_t>(v);
      }
      case 0xd0:
        return static_cast<std::int8_t>(big_endian(1));
      case 0xd1:
        return static_cast<std::int16_t>(big_endian(2));
      case 0xd2:
        return static_cast<std::int32_t>(big_endian(4));
      case 0xd3:
        return static_cast<std::int64_t>(big_endian(8));
      default:
        throw DecodeError("expected an integer");
    }
  }

  // A float of either width, or an integer converted to double.
  double number() {
    // Peeks rather than takes, so that a non-float tag is left for int64() to read.
    const std::uint8_t t = peek();
    if (t == 0xcb) {
      ++p_;
      return std::bit_cast<double>(big_endian(8));
    }
    if (t == 0xca) {
      ++p_;
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(4))));
    }
    // A uint64 is handled here so that values above INT64_MAX become doubles instead of raising
    // the range error int64() throws.
    if (t == 0xcf) {
      ++p_;
      return static_cast<double>(big_endian(8));
    }
    return static_cast<double>(int64());
  }

  // Skips one complete value of any type (for keys the host does not use).
  void skip(int depth = 0) {
    // The depth limit bounds recursion on nested input, since each container recurses once per
    // element.
    if (depth > 64) throw DecodeError("nesting too deep");
    const std::uint8_t t = take();
    // Single-byte values: positive and negative fixints, nil (0xc0), false (0xc2) and true (0xc3).
    if (t < 0x80 || t >= 0xE0 || t == 0xc0 || t == 0xc2 || t == 0xc3) return;
    // A map skips twice its entry count, one key and one value per entry.
    if ((t & 0xF0) == 0x80) return skip_items(2 * static_cast<std::size_t>(t & 0x0F), depth);
    if ((t & 0xF0) == 0x90) return skip_items(t & 0x0F, depth);
    if ((t & 0xE0) == 0xA0) return advance(t & 0x1F);
    switch (t) {
      case 0xcc:
      case 0xd0:
        return advance(1);
      case 0xcd:
      case 0xd1:
        return advance(2);
      case 0xce:
      case 0xd2:
      case 0xca:
        return advance(4);
      case 0xcf:
      case 0xd3:
      case 0xcb:
        return advance(8);
      case 0xd9:
      case 0xc4:
        return advance(static_cast<std::size_t>(big_endian(1)));
      case 0xda:
      case 0xc5:
        return advance(static_cast<std::size_t>(big_endian(2)));
      case 0xdb:
      case 0xc6:
        return advance(static_cast<std::size_t>(big_endian(4)));
      // fixext values carry one type byte plus 1, 2, 4, 8 or 16 data bytes.
      case 0xd4:
        return advance(2);
      case 0xd5:
        return advance(3);
      case 0xd6:
        return advance(5);
      case 0xd7:
        return advance(9);
      case 0xd8:
        return advance(17);
      // ext 8/16/32 add one type byte to the declared data length.
      case 0xc7:
        return advance(1 + static_cast<std::size_t>(big_endian(1)));
      case 0xc8:
        return advance(1 + static_cast<std::size_t>(big_endian(2)));
      case 0xc9:
        return advance(1 + static_cast<std::size_t>(big_endian(4)));
      case 0xdc:
        return skip_items(static_cast<std::size_t>(big_endian(2)), depth);
      case 0xdd:
        return skip_items(static_cast<std::size_t>(big_endian(4)), depth);
      case 0xde:
        return skip_items(2 * static_cast<std::size_t>(big_endian(2)), depth);
      case 0xdf:
        return skip_items(2 * static_cast<std::size_t>(big_endian(4)), depth);
      default:
        throw DecodeError("invalid MessagePack type byte");
    }
  }

  // Reserve guard: a declared item count can never exceed the bytes left (each item takes at
  // least one byte), so a corrupt header cannot make the decoder allocate without bound.
  std::size_t bounded_count(std::size_t count) const {
    if (count > static_cast<std::size_t>(end_ - p_)) throw DecodeError("truncated message");
    return count;
  }

 private:
  // Every read goes through need(), so a short buffer throws "truncated message" instead of
  // reading past end_.
  void need(std::size_t n) const {
    if (static_cast<std::size_t>(end_ - p_) < n) throw DecodeError("truncated message");
  }
  std::uint8_t take() {
    need(1);
    return *p_++;
  }
  void advance(std::size_t n) {
    need(n);
    p_ += n;
  }
  // Assembles the bytes most significant first: 0x01 0x00 gives 256.
  std::uint64_t big_endian(int bytes) {
    need(static_cast<std::size_t>(bytes));
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p_[i];
    p_ += bytes;
    return v;
  }
  // bounded_count rejects a count larger than the bytes left before the loop starts. A huge
  // declared count therefore fails at once instead of looping until the data runs out.
  void skip_items(std::size_t count, int depth) {
    bounded_count(count);
    for (std::size_t i = 0; i < count; ++i) skip(depth + 1);
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// A repeated key is accepted, and the later value wins; "facs" is cleared before it is refilled.
// The four required fields are checked only after the whole map has been read. "code" is copied
// into a string because str() returns a view of the input.
TaskResult decode_task_result(Reader& r) {
  TaskResult result;
  bool has_date = false, has_code = false, has_timestamp = false, has_facs = false;
  const std::size_t entries = r.bounded_count(r.map_header());
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string_view key = r.str();
    if (key == "date") {
      result.date = r.int64();
      has_date = true;
    } else if (key == "code") {
      result.code = std::string(r.str());
      has_code = true;
    } else if (key == "timestamp") {
      result.timestamp = r.int64();
      has_timestamp = true;
    } else if (key == "facs") {
      // The count is bounded before reserve(), so a corrupt header cannot request an oversized
      // allocation.
      const std::size_t n = r.bounded_count(r.array_header());
      result.facs.clear();
      result.facs.reserve(n);
      for (std::size_t k = 0; k < n; ++k) result.facs.push_back(r.number());
      has_facs = true;
    } else {
      r.skip();
    }
  }
  if (!has_date) throw DecodeError("missing field `date`");
  if (!has_code) throw DecodeError("missing field `code`");
  if (!has_timestamp) throw DecodeError("missing field `timestamp`");
  if (!has_facs) throw DecodeError("missing field `facs`");
  return result;
}

}  // namespace

// Only the top-level "result" key is decoded; other keys are skipped. A non-string key makes str()
// throw.
TaskResult decode_reply(const unsigned char* data, std::size_t size) {
  Reader r(data, size);
  std::optional<TaskResult> result;
  const std::size_t entries = r.bounded_count(r.map_header());
  for (std::size_t i = 0; i < entries; ++i) {
    if (r.str() == "result") {
      result = decode_task_result(r);
    } else {
      r.skip();
    }
  }
  if (!result) throw DecodeError("missing field `result`");
  // The buffer must hold exactly one reply; any bytes after the map are an error.
  if (!r.at_end()) throw DecodeError("trailing bytes after the reply");
  return std::move(*result);
}

}  // namespace lumora::runner
