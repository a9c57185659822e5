// The backup file: record encoding, the appending writer, the header reader, record parsers and
// the legacy batch-stream reader.
#include "kernels/runner/backup_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "kernels/common/errors.hpp"
#include "kernels/common/platform.hpp"
#include "kernels/common/utf8.hpp"

namespace lumora::runner {

static_assert(std::endian::native == std::endian::little,
              "the backup file is little-endian and is read in place");

namespace {

// Header field offsets.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kCountAt = 12;
constexpr std::size_t kRecordSizeAt = 20;
constexpr std::size_t kFactorCountAt = 24;


template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

std::uint32_t lo32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t hi32(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }

// "<strerror> (os error N)" for the current errno.
std::string system_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void throw_os(const std::string& prefix, int err) {
  throw OSError(prefix + system_text(err));
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error (a delayed write error can surface here).
  int close_checked() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `size` bytes at `offset`, retrying short writes; returns 0 or errno.
int pwrite_all(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t w = ::pwrite(fd, data, size, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

// Reads exactly `size` bytes at `offset`; returns 0, errno, or -1 at a premature end of file.
int pread_all(int fd, unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t r = ::pread(fd, data, size, offset);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return -1;
    data += r;
    size -= static_cast<std::size_t>(r);
    offset += r;
  }
  return 0;
}

std::vector<unsigned char> make_header(std::uint32_t factor_count) {
  std::vector<unsigned char> h(kHeaderSize, 0);
  std::memcpy(h.data(), kMagic.data(), kMagic.size());
  store<std::uint32_t>(h.data() + kVersionAt, kVersion);
  store<std::uint64_t>(h.data() + kCountAt, 0);
  store<std::uint32_t>(h.data() + kRecordSizeAt,
                       static_cast<std::uint32_t>(record_size(factor_count)));
  store<std::uint32_t>(h.data() + kFactorCountAt, factor_count);
  return h;
}

// Creates (or truncates) the file and writes a fresh header.
void create_with_header(const std::string& path, std::uint32_t factor_count) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw OSError(system_text(errno));
  const auto header = make_header(factor_count);
  if (int err = pwrite_all(fd.get(), header.data(), header.size(), 0))
    throw OSError(system_text(err));
  if (platform::sync_data(fd.get()) != 0) throw OSError(system_text(errno));
  if (int err = fd.close_checked()) throw OSError(system_text(err));
}

// Why version-2 records of `factor_count` factors cannot go into a file of `size` bytes whose
// first min(size, 64) bytes are `head`. Empty when they can: a version-2 file of that factor count,
// or a file shorter than a header that holds no result (the append recreates it).
struct Refusal {
  std::string layout;              // "it {layout}" names a layout that is never written, or
  std::uint32_t file_factors = 0;  // the factor count of a version-2 file of another count
  bool factor_count = false;
  explicit operator bool() const { return factor_count || !layout.empty(); }
};

Refusal refusal(const unsigned char* head, std::size_t size, std::uint32_t factor_count) {
  Refusal r;
  if (size < kHeaderSize) {
    // Small enough to be recreated, unless results are stored in it.
    if (!read_legacy_stream(head, size).empty())
      r.layout = "holds results in the legacy batch-stream layout";
    return r;
  }
  if (std::memcmp(head, kMagic.data(), kMagic.size()) != 0) {
    r.layout =
        "does not start with the LMBACKUP header: it is in the legacy batch-stream layout, or is "
        "not a backup file";
    return r;
  }
  const std::uint32_t version = load<std::uint32_t>(head + kVersionAt);
  if (version != kVersion) {
    r.layout = "is a version-" + std::to_string(version) + " backup file";
    if (version == 1) r.layout += " (records of 256 factor slots)";
    return r;
  }
  r.file_factors = load<std::uint32_t>(head + kFactorCountAt);
  r.factor_count = r.file_factors != factor_count;
  return r;
}

std::string code_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return decode_utf8_lossy(bytes);
}

// --- legacy batch stream ---------------------------------------------------------------------

// Reads little-endian fields from a byte range, failing once the range is exhausted.
class Cursor {
 public:
  Cursor(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}
  bool u64(std::uint64_t& v) {
    if (n_ - pos_ < 8) return false;
    v = load<std::uint64_t>(p_ + pos_);
    pos_ += 8;
    return true;
  }
  // A length field: only values that fit in 32 bits are decodable.
  bool length(std::uint64_t& v) { return u64(v) && v <= std::numeric_limits<std::uint32_t>::max(); }
  bool bytes(std::size_t len, const unsigned char*& out) {
    if (n_ - pos_ < len) return false;
    out = p_ + pos_;
    pos_ += len;
    return true;
  }
  std::size_t remaining() const { return n_ - pos_; }
  std::size_t consumed() const { return pos_; }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Decodes one encoded batch at the start of [p, p + n). On success appends its results to `out`
// and returns the bytes it took; on failure leaves `out` as it was and returns 0.
std::size_t decode_batch(const unsigned char* p, std::size_t n, std::vector<TaskResult>& out) {
  Cursor c(p, n);
  std::uint64_t count = 0;
  if (!c.length(count)) return 0;
  const std::size_t first = out.size();
  auto fail = [&] {
    out.resize(first);
    return std::size_t{0};
  };
  // Every item takes at least 32 bytes, so a count the bytes cannot hold fails without reserving.
  if (count > c.remaining() / 32) return fail();
  out.reserve(first + count);
  for (std::uint64_t k = 0; k < count; ++k) {
    TaskResult r;
    std::uint64_t v = 0, code_len = 0, nfac = 0;
    const unsigned char* code = nullptr;
    const unsigned char* facs = nullptr;
    if (!c.u64(v)) return fail();
    r.date = static_cast<std::int64_t>(v);
    if (!c.length(code_len) || !c.bytes(code_len, code)) return fail();
    std::string_view code_view(reinterpret_cast<const char*>(code), code_len);
    if (!is_valid_utf8(code_view)) return fail();
    r.code.assign(code_view);
    if (!c.u64(v)) return fail();
    r.timestamp = static_cast<std::int64_t>(v);
    if (!c.length(nfac) || nfac > c.remaining() / 8 || !c.bytes(nfac * 8, facs)) return fail();
    r.facs.resize(nfac);
    if (nfac > 0) std::memcpy(r.facs.data(), facs, nfac * 8);
    out.push_back(std::move(r));
  }
  return c.consumed();
}

}  // namespace

// --- public helpers ---------------------------------------------------------------------------

std::uint64_t code_hash(std::string_view code) {
  std::uint64_t h = 0;
  for (unsigned char b : code) h = h * 31 + b;
  return h;
}

std::vector<unsigned char> encode_record(const TaskResult& result) {
  const std::size_t nfac = result.facs.size();
  std::vector<unsigned char> img(record_field::kFactors + 8 * nfac + 4, 0);
  unsigned char* p = img.data();
  const std::uint64_t hash = code_hash(result.code);
  const auto code_len = static_cast<std::uint32_t>(std::min(result.code.size(), kMaxCodeBytes));
  const auto nfac32 = static_cast<std::uint32_t>(nfac);
  store<std::int64_t>(p, result.date);
  store<std::uint64_t>(p + record_field::kCodeHash, hash);
  store<std::int64_t>(p + record_field::kTimestamp, result.timestamp);
  store<std::uint32_t>(p + record_field::kFactorCount, nfac32);
  store<std::uint32_t>(p + record_field::kCodeLength, code_len);
  std::memcpy(p + record_field::kCode, result.code.data(), code_len);
  const auto date = static_cast<std::uint64_t>(result.date);
  std::uint32_t sum = lo32(date) + hi32(date) + lo32(hash) + hi32(hash) +
                      lo32(static_cast<std::uint64_t>(result.timestamp)) + nfac32 + code_len;
  for (std::size_t i = 0; i < nfac; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(result.facs[i]);
    store<std::uint64_t>(p + record_field::kFactors + 8 * i, bits);
    sum += lo32(bits) + hi32(bits);
  }
  store<std::uint32_t>(p + record_field::kFactors + 8 * nfac, sum);
  return img;
}

StoredRecord read_record_head(const unsigned char* p) {
  StoredRecord r;
  r.date = load<std::int64_t>(p);
  r.code_hash = load<std::uint64_t>(p + record_field::kCodeHash);
  r.timestamp = load<std::int64_t>(p + record_field::kTimestamp);
  r.factor_count = load<std::uint32_t>(p + record_field::kFactorCount);
  const std::size_t len =
      std::min<std::size_t>(load<std::uint32_t>(p + record_field::kCodeLength), kMaxCodeBytes);
  r.code_bytes = std::string_view(reinterpret_cast<const char*>(p + record_field::kCode), len);
  return r;
}

double read_record_factor(const unsigned char* p, std::size_t i) {
  return load<double>(p + record_field::kFactors + 8 * i);
}

TaskResult parse_record(const unsigned char* p, std::size_t size, std::uint32_t factor_count) {
  if (size < record_size(factor_count)) throw ValueError("Insufficient bytes for record");
  const StoredRecord head = read_record_head(p);
  TaskResult r;
  r.date = head.date;
  r.code = code_text(head.code_bytes);
  r.timestamp = head.timestamp;
  r.facs.resize(factor_count);
  if (factor_count > 0) std::memcpy(r.facs.data(), p + record_field::kFactors, 8 * std::size_t{factor_count});
  return r;
}

std::vector<TaskResult> read_legacy_stream(const unsigned char* data, std::size_t size) {
  std::vector<TaskResult> out;
  std::size_t p = 0;
  // Batches written with an 8-byte length in front of each.
  while (size - p >= 8) {
    const std::size_t len = lo32(load<std::uint64_t>(data + p));
    if (len > size - p - 8) break;
    if (decode_batch(data + p + 8, len, out) == 0) break;
    p += 8 + len;
  }
  // Whatever follows: batches without a length, found by trying every 64 bytes.
  while (p < size) {
    const std::size_t used = decode_batch(data + p, size - p, out);
    p += used != 0 ? used : std::min<std::size_t>(64, size - p);
  }
  return out;
}

// --- reading ----------------------------------------------------------------------------------

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

OpenedBackup open_backup(const std::string& path, Lang lang) {
  const bool en = lang == Lang::English;
  OpenedBackup out;
  // A path with a NUL byte names no file (the C call would see only the part before it).
  if (path.find('\0') != std::string::npos) return out;  // Kind::Missing
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Nothing at the path, or a path that runs through a regular file: no such file.
    if (errno == ENOENT || errno == ENOTDIR) return out;  // Kind::Missing
    throw_os(en ? "Failed to open backup file: " : "无法打开备份文件: ", errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    throw_os(en ? "Failed to get file metadata: " : "无法获取文件元数据: ", errno);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kHeaderSize) {
    out.kind = OpenedBackup::Kind::Legacy;
    out.bytes.resize(size);
    if (size > 0) {
      int err = pread_all(fd.get(), out.bytes.data(), size, 0);
      if (err == -1)
        out.bytes.resize(0);  // shrank meanwhile: read what is there next time
      else if (err != 0)
        throw_os(en ? "Failed to read backup file: " : "无法读取备份文件: ", err);
    }
    return out;
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) throw_os(en ? "Failed to memory map file: " : "无法映射文件到内存: ", errno);
  out.map = MappedFile(static_cast<const unsigned char*>(p), size);
  const unsigned char* d = out.map.data();
  if (std::memcmp(d, kMagic.data(), kMagic.size()) != 0) {
    out.kind = OpenedBackup::Kind::Legacy;
    return out;
  }
  out.kind = OpenedBackup::Kind::Mapped;
  out.header.version = load<std::uint32_t>(d + kVersionAt);
  out.header.record_count = load<std::uint64_t>(d + kCountAt);
  out.header.record_size = load<std::uint32_t>(d + kRecordSizeAt);
  out.header.factor_count = load<std::uint32_t>(d + kFactorCountAt);
  return out;
}

namespace {

// Walks the tasks stored at `path`: `on_record` gets the start of every counted record of a
// version-2 file that lies wholly inside the file (a file cut short keeps its complete records),
// `on_legacy` every result of any other file, read as a legacy batch stream. A missing file
// holds none.
template <class OnRecord, class OnLegacy>
void walk_stored(const std::string& path, OnRecord&& on_record, OnLegacy&& on_legacy) {
  OpenedBackup file = open_backup(path, Lang::English);
  if (file.kind == OpenedBackup::Kind::Missing) return;
  if (file.kind == OpenedBackup::Kind::Legacy || file.header.version != kVersion) {
    for (TaskResult& r : read_legacy_stream(file.data(), file.size())) on_legacy(r);
    return;
  }
  const std::uint32_t n = file.header.factor_count;
  const std::size_t rsize = record_size(n);
  const std::uint64_t complete = (file.size() - kHeaderSize) / rsize;
  const std::uint64_t count = std::min<std::uint64_t>(file.header.record_count, complete);
  for (std::uint64_t i = 0; i < count; ++i)
    on_record(file.data() + kHeaderSize + i * rsize, rsize, n);
}

}  // namespace

std::size_t TaskKeyHash::operator()(const TaskKey& k) const noexcept {
  // The code hash already covers every byte of the code: mixed with the date (splitmix64's
  // finaliser), it spreads the keys without reading the code bytes again.
  std::uint64_t h = k.code_hash ^ (static_cast<std::uint64_t>(k.date) * 0x9E3779B97F4A7C15ull);
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

namespace {

TaskKey key_of(std::int64_t date, std::string_view code_bytes, std::uint64_t full_code_hash) {
  TaskKey k;
  k.date = date;
  k.code_hash = full_code_hash;
  k.code_length = static_cast<std::uint32_t>(std::min(code_bytes.size(), kMaxCodeBytes));
  std::memcpy(k.code.data(), code_bytes.data(), k.code_length);
  return k;
}

}  // namespace

TaskKey task_key(std::int64_t date, std::string_view code) {
  return key_of(date, code, code_hash(code));
}

std::vector<TaskKey> read_task_keys(const std::string& path) {
  std::vector<TaskKey> keys;
  walk_stored(
      path,
      [&](const unsigned char* rec, std::size_t, std::uint32_t) {
        const StoredRecord head = read_record_head(rec);
        // Fewer than 32 bytes are the whole code: its hash follows from them, whatever a foreign
        // writer left in the hash field. 32 bytes may be the start of a longer code, which only
        // the stored hash of the full code identifies.
        const std::uint64_t hash =
            head.code_bytes.size() < kMaxCodeBytes ? code_hash(head.code_bytes) : head.code_hash;
        keys.push_back(key_of(head.date, head.code_bytes, hash));
      },
      [&](const TaskResult& r) { keys.push_back(task_key(r.date, r.code)); });
  return keys;
}

std::vector<TaskResult> read_all_results(const std::string& path, bool with_factors) {
  std::vector<TaskResult> results;
  walk_stored(
      path,
      [&](const unsigned char* rec, std::size_t rsize, std::uint32_t n) {
        if (with_factors) {
          results.push_back(parse_record(rec, rsize, n));
        } else {
          const StoredRecord head = read_record_head(rec);
          results.push_back(TaskResult{head.date, code_text(head.code_bytes), head.timestamp, {}});
        }
      },
      [&](TaskResult& r) {
        if (!with_factors) std::vector<double>().swap(r.facs);
        results.push_back(std::move(r));
      });
  return results;
}

// --- writing ----------------------------------------------------------------------------------

int backup_path_error(const std::string& path) {
  // Non-blocking, so that a FIFO without a reader fails instead of waiting.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != ENOENT) return errno;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? 0 : errno;  // EEXIST: someone else just created it
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

void check_appendable(const std::string& path, std::uint32_t factor_count) {
  if (path.find('\0') != std::string::npos) return;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return;  // missing (created by the first append), or the append will say why
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The header, or the whole of a file shorter than one.
  unsigned char head[kHeaderSize] = {};
  const std::size_t size = std::min(static_cast<std::size_t>(st.st_size), kHeaderSize);
  if (pread_all(fd.get(), head, size, 0) != 0) return;
  const Refusal r = refusal(head, size, factor_count);
  if (!r) return;
  std::string what;
  if (r.factor_count) {
    what = "it holds " + std::to_string(r.file_factors) +
           " factors per record and the run's expected_result_length is " +
           std::to_string(factor_count) + " (Factor count mismatch: file has " +
           std::to_string(r.file_factors) + ", expected " + std::to_string(factor_count) + ")";
  } else {
    what = "it " + r.layout +
           ". Only version-2 backup files are appended to; the older layouts are read, never "
           "written";
  }
  throw ValueError("Cannot append to backup file '" + path + "': " + what +
                   ". No task was run: give the run another backup file.");
}

void append_batch(const std::string& path, const std::vector<TaskResult>& batch,
                  std::uint32_t factor_count) {
  if (batch.empty()) return;
  const std::size_t rsize = record_size(factor_count);
  if (path.find('\0') != std::string::npos) {
    throw OSError("file name contained an unexpected NUL byte");
  }
  auto refuse_layout = [&](const Refusal& r) {
    throw OSError("Not a version-2 backup file, refusing to append to it: '" + path + "' " +
                  r.layout);
  };

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OSError(system_text(errno));
    create_with_header(path, factor_count);
  } else if (static_cast<std::size_t>(st.st_size) < kHeaderSize) {
    // Recreated only when no result would be lost with its bytes.
    unsigned char head[kHeaderSize] = {};
    const auto size = static_cast<std::size_t>(st.st_size);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw OSError(system_text(errno));
    // A file that shrank meanwhile (-1) is read as the zeros it now ends in.
    if (int err = pread_all(fd.get(), head, size, 0); err > 0) throw OSError(system_text(err));
    if (const Refusal r = refusal(head, size, factor_count)) refuse_layout(r);
    create_with_header(path, factor_count);
  }

  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw OSError(system_text(errno));
  if (::fstat(fd.get(), &st) != 0) throw OSError(system_text(errno));
  const auto file_size = static_cast<std::size_t>(st.st_size);
  if (file_size < kHeaderSize) {
    throw OSError("File is too small to contain valid header: " + std::to_string(file_size) +
                  " < " + std::to_string(kHeaderSize));
  }
  unsigned char header[kHeaderSize];
  if (int err = pread_all(fd.get(), header, kHeaderSize, 0)) {
    throw OSError(err == -1 ? std::string("File is too small to contain valid header")
                            : system_text(err));
  }
  // Anything that is not one of our version-2 files is left exactly as it is.
  if (const Refusal r = refusal(header, kHeaderSize, factor_count)) {
    if (!r.factor_count) refuse_layout(r);
    throw OSError("Factor count mismatch: file has " + std::to_string(r.file_factors) +
                  ", expected " + std::to_string(factor_count));
  }

  std::vector<unsigned char> images;
  images.reserve(batch.size() * rsize);
  for (const TaskResult& r : batch) {
    const std::vector<unsigned char> img = encode_record(r);
    if (img.size() != rsize) {
      throw OSError("Record size mismatch: got " + std::to_string(img.size()) + ", expected " +
                    std::to_string(rsize));
    }
    images.insert(images.end(), img.begin(), img.end());
  }

  // The new records go right after the last complete counted record. A count beyond the file's
  // end (a file cut short elsewhere) is lowered to the records really present, so that the new
  // count never covers bytes that were not written.
  const std::uint64_t counted = load<std::uint64_t>(header + kCountAt);
  const std::uint64_t complete = (file_size - kHeaderSize) / rsize;
  const std::uint64_t kept = std::min(counted, complete);
  const std::uint64_t new_count = kept + batch.size();
  const std::size_t offset = kHeaderSize + kept * rsize;
  const std::size_t new_size = offset + images.size();

  // Records first, flushed; only then the count that makes them visible. A crash in between
  // leaves uncounted bytes at the end, which the next append overwrites.
  if (int err = pwrite_all(fd.get(), images.data(), images.size(), static_cast<off_t>(offset))) {
    throw OSError(system_text(err));
  }
  if (new_size < file_size && ::ftruncate(fd.get(), static_cast<off_t>(new_size)) != 0) {
    throw OSError(system_text(errno));
  }
  if (platform::sync_data(fd.get()) != 0) throw OSError(system_text(errno));
  unsigned char count_field[8];
  store<std::uint64_t>(count_field, new_count);
  if (int err = pwrite_all(fd.get(), count_field, sizeof count_field, kCountAt)) {
    throw OSError(system_text(err));
  }
  if (platform::sync_data(fd.get()) != 0) throw OSError(system_text(errno));
  if (int err = fd.close_checked()) throw OSError(system_text(err));
}

}  // namespace lumora::runner
