// The messages exchanged with a worker process: a small MessagePack codec for the few types the
// protocol uses (maps with string keys, strings, integers, floats, arrays), the task message the
// host sends and the reply it reads back. The encoder chooses the same (smallest) encodings as
// Python's msgpack.packb(..., use_bin_type=True), so both sides produce identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kernels/runner/task_result.hpp"

namespace lumora::runner {

// A reply that is not the expected structure (wrong types, missing keys, truncated bytes,
// invalid UTF-8 in a string).
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends MessagePack encodings to a byte string.
class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) : out_(out) {}
  void map_header(std::size_t entries);
  void array_header(std::size_t items);
  void str(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void float64(double value);

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void big_endian(std::uint64_t value, int bytes);
  std::string& out_;
};

// The task message: {"python_code": ..., "task": {"date": ..., "code": ...},
// "expected_result_length": ...}, keys in this order.
std::string encode_task_message(std::string_view python_code, std::int64_t date,
                                std::string_view code, std::uint64_t expected_result_length);

// The frame of a message: its 4-byte little-endian length, then the message.
std::string frame_message(std::string_view message);

// Decodes a reply {"result": {"date", "code", "timestamp", "facs"}}. Keys may come in any order
// and unknown keys are skipped. Integers and floats of any width are accepted in "facs".
// Throws DecodeError.
TaskResult decode_reply(const unsigned char* data, std::size_t size);

}  // namespace lumora::runner
