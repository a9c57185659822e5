// The backup file of the task runner: a 64-byte header ("LMBACKUP", version 2) followed by
// fixed-size little-endian records. Holds the only writer (append_batch), the header reader every
// query starts with, the record parsers for version-2 and version-1 records, and the reader of the
// legacy batch-stream layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/common/utf8.hpp"
#include "kernels/runner/task_result.hpp"

namespace lumora::runner {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::string_view kMagic{"LMBACKUP", 8};
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kMaxCodeBytes = 32;
inline constexpr std::size_t kV1FactorSlots = 256;

// Byte offsets of the fields of a stored record (versions 1 and 2): date (int64 at 0), code
// hash, timestamp, factor count, code length, up to 32 code bytes, then the factors (float64)
// and a 4-byte checksum after the last factor slot.
namespace record_field {
inline constexpr std::size_t kCodeHash = 8;
inline constexpr std::size_t kTimestamp = 16;
inline constexpr std::size_t kFactorCount = 24;
inline constexpr std::size_t kCodeLength = 28;
inline constexpr std::size_t kCode = 32;
inline constexpr std::size_t kFactors = 64;
}  // namespace record_field

// Bytes of one version-2 record with `factor_count` factors: 68 + 8n.
constexpr std::size_t record_size(std::uint32_t factor_count) {
  return record_field::kFactors + 8 * static_cast<std::size_t>(factor_count) + 4;
}
// Version-1 records always hold 256 factor slots: 2116 bytes.
inline constexpr std::size_t kV1RecordSize = record_size(kV1FactorSlots);

// h = h * 31 + byte over every byte of the full code, wrapping in 64 bits.
std::uint64_t code_hash(std::string_view code);

// Appends `batch` as records to the version-2 file at `path`, creating it (with a fresh header
// for `factor_count` factors) when it does not exist, or when it is shorter than 64 bytes and
// holds no result. The new records are written and flushed before the header's record count is
// raised, so a crash never leaves a counted record unwritten. Throws lumora::OSError with the
// message on any failure: I/O errors (system text), a file that is not a version-2 backup (a
// legacy stream, even one shorter than 64 bytes, a version-1 file: never overwritten),
// "Factor count mismatch: file has {}, expected {}", "Record size mismatch: got {}, expected {}"
// (nothing in the file changes for the last three). An empty batch does nothing.
void append_batch(const std::string& path, const std::vector<TaskResult>& batch,
                  std::uint32_t factor_count);

// Throws lumora::ValueError, naming the file and its layout, when results of `factor_count`
// factors could not be appended to the file at `path`: a legacy batch stream (or any other file
// without the version-2 header), a version-1 or other-version file, or a version-2 file of
// another factor count. append_batch refuses exactly these files, so a run checks this before it
// computes anything. A missing file, or one shorter than 64 bytes that holds no result (it is
// recreated), can be appended to. I/O failures while looking are left to the append.
void check_appendable(const std::string& path, std::uint32_t factor_count);

// 0 when results can be appended at `path` as far as the file system goes (an existing file
// opens for writing, or a new file can be created there; a file created to find out is removed
// again), else the errno of the failure: a directory, a missing parent, no permission. `path`
// must hold no NUL byte.
int backup_path_error(const std::string& path);

// What identifies a task in the backup file: its date, the first 32 bytes of its code (all that a
// record keeps) and the hash of its whole code, which tells apart the codes longer than 32 bytes
// that share those bytes. A task and a record of it have equal keys.
struct TaskKey {
  std::int64_t date = 0;
  std::uint64_t code_hash = 0;
  std::uint32_t code_length = 0;                    // bytes used in `code`, at most 32
  std::array<unsigned char, kMaxCodeBytes> code{};  // zero beyond code_length
  bool operator==(const TaskKey&) const = default;
};
struct TaskKeyHash {
  std::size_t operator()(const TaskKey& k) const noexcept;
};

// The key of a task with this date and (full) code.
TaskKey task_key(std::int64_t date, std::string_view code);

// The key of every task stored in the file at `path`, in file order, read as read_all_results
// reads the file (a legacy stream's results carry their full codes). A version-2 record with fewer
// than 32 code bytes holds its whole code, so its key is taken from those bytes alone; one with 32
// bytes (a code of 32 bytes or longer) takes the stored hash of its full code. Throws as
// read_all_results.
std::vector<TaskKey> read_task_keys(const std::string& path);

// Every result stored in the file at `path`, in file order, the file walked as read_task_keys
// walks it: a missing or empty file holds none; a version-2 file yields its counted records that
// are complete in the file (a file shorter than its header claims yields only the complete ones);
// any other file is read as a legacy batch stream. With `with_factors` false the results' `facs`
// are left empty. Codes are rebuilt with invalid UTF-8 replaced.
// Throws lumora::OSError "Failed to open backup file: {}", "Failed to get file metadata: {}",
// "Failed to memory map file: {}" or "Failed to read backup file: {}" with the system's text.
std::vector<TaskResult> read_all_results(const std::string& path, bool with_factors = true);

// --- lower-level reading, used by the backup queries ------------------------------------------

// Language of the reader's messages: the first two queries speak English, the others Chinese.
enum class Lang { English, Chinese };

// A read-only memory map of a whole file (or, for files too small to map, nothing).
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct BackupHeader {
  std::uint32_t version = 0;
  std::uint64_t record_count = 0;
  std::uint32_t record_size = 0;
  std::uint32_t factor_count = 0;
};

// Outcome of opening a backup file for reading.
struct OpenedBackup {
  enum class Kind { Missing, Legacy, Mapped };
  Kind kind = Kind::Missing;
  BackupHeader header;               // Mapped only
  MappedFile map;                    // the whole file when it was mapped
  std::vector<unsigned char> bytes;  // the whole file when it was too small to map
  // The file's bytes whichever way they were obtained.
  const unsigned char* data() const { return map.data() ? map.data() : bytes.data(); }
  std::size_t size() const { return map.data() ? map.size() : bytes.size(); }
};

// Opens `path`: Missing when it does not exist; Legacy (with its bytes) when it is shorter than
// 64 bytes or does not start with the magic; otherwise Mapped with the header fields. Throws
// lumora::OSError for open, metadata, map or read failures in the chosen language.
OpenedBackup open_backup(const std::string& path, Lang lang);

// A record parsed from its bytes. `code` is the rebuilt text.
struct StoredRecord {
  std::int64_t date = 0;
  std::uint64_t code_hash = 0;
  std::int64_t timestamp = 0;
  std::uint32_t factor_count = 0;  // the record's own field
  std::string_view code_bytes;     // the first min(code length, 32) stored bytes
};

// Reads the fixed fields of a record starting at `p` (at least 64 bytes available).
StoredRecord read_record_head(const unsigned char* p);
// Reads factor i of a version-2 record starting at `p`.
double read_record_factor(const unsigned char* p, std::size_t i);

// Parses one version-2 record slice with `factor_count` factors into a TaskResult; throws
// lumora::ValueError "Insufficient bytes for record" when the slice is shorter than 68 + 8n.
TaskResult parse_record(const unsigned char* p, std::size_t size, std::uint32_t factor_count);

// Decodes a legacy batch stream (prefixed pass, then unprefixed pass) into its results in file
// order. Undecodable bytes are skipped.
std::vector<TaskResult> read_legacy_stream(const unsigned char* data, std::size_t size);

// The record image of one result (68 + 8 * facs.size() bytes), checksum included.
std::vector<unsigned char> encode_record(const TaskResult& result);

}  // namespace lumora::runner
