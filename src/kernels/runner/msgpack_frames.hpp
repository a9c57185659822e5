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

// The frames of a run's task messages: the 4-byte little-endian length, then
// {"python_code": ..., "task": {"date": ..., "code": ...}, "expected_result_length": ...} with
// the keys in this order. The parts shared by every task (the source text above all) are
// encoded once; each frame is assembled in a buffer that is reused from task to task.
class TaskFrames {
 public:
  TaskFrames(std::string_view python_code, std::uint64_t expected_result_length);
  // The frame of one task; valid until the next call.
  std::string_view frame(std::int64_t date, std::string_view code);

 private:
  std::string head_;  // up to the date: map header, the python_code entry, "task", "date"
  std::string tail_;  // the expected_result_length entry
  std::string buffer_;
};

// Decodes a reply {"result": {"date", "code", "timestamp", "facs"}}. Keys may come in any order
// and unknown keys are skipped. Integers and floats of any width are accepted in "facs".
// Throws DecodeError.
TaskResult decode_reply(const unsigned char* data, std::size_t size);

}  // namespace lumora::runner
