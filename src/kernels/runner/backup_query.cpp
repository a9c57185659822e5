// Record walks of the backup queries. Every walk splits the record (or row) range over a thread
// pool and writes each row into its own slot, so rows come out in file order whatever the number
// of threads.
#include "kernels/runner/backup_query.hpp"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kernels/common/errors.hpp"

namespace lumora::runner {
namespace {

// Chunk size for a parallel walk over n items: about eight chunks per pool thread, but never fewer
// than 4096 items per chunk. With 4 threads, n = 1,000,000 gives 1,000,000 / 32 + 1 = 31,251,
// while n = 10,000 gives 313, raised to 4096.
std::size_t grain_for(std::size_t n, const ThreadPool& pool) {
  return std::max<std::size_t>(4096, n / (pool.size() * 8) + 1);
}

// Records follow the header back to back, rsize bytes each, so record i starts at kHeaderSize + i
// * rsize. Callers keep i below a record count already checked against the mapped size.
const unsigned char* record_at(const OpenedBackup& file, std::uint64_t i, std::size_t rsize) {
  return file.data() + kHeaderSize + i * rsize;
}

// C-locale strtod, so that a caller's LC_NUMERIC never changes how codes read.
double strtod_c(const char* text) {
  // The static C locale is created once, on first call, and is then shared by every pool thread
  // calling this function.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text, nullptr, c_locale);
}

// Only `a` is lowered, so `lower` must already be all lowercase. The length test first rejects,
// say, "infinit" against "infinity" without a loop.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ORs every byte together. The result stays below 0x80 only when no byte has its high bit set. An
// empty view counts as ASCII.
bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (unsigned char b : s) any |= b;
  return any < 0x80;
}

// Code points of the code once invalid UTF-8 is replaced.
std::size_t code_points(std::string_view code) {
  if (is_ascii(code)) return code.size();
  if (is_valid_utf8(code)) {
    // Valid UTF-8 has one code point per non-continuation byte.
    std::size_t cps = 0;
    // For the bytes 61 C3 A9 ("aé"), 61 and C3 count and the continuation byte A9 (10xxxxxx) does
    // not, giving 2.
    for (unsigned char b : code) cps += (b & 0xC0) != 0x80;
    return cps;
  }
  // Invalid UTF-8 is counted by the same lossy decoder that fill_code_table writes with, so the
  // width measured here matches what is later written.
  return decode_utf8_lossy_ucs4(code, nullptr);
}

}  // namespace

// The date set is checked first. Valid UTF-8 bytes are looked up as they are, through the
// transparent StringHash, so no std::string is built per row. Invalid bytes are replaced first, so
// they match the replaced text in the set.
bool RowFilter::pass(std::int64_t date, std::string_view code_bytes) const {
  if (dates && !dates->contains(date)) return false;
  if (codes) {
    if (is_valid_utf8(code_bytes)) return codes->find(code_bytes) != codes->end();
    return codes->find(decode_utf8_lossy(code_bytes)) != codes->end();
  }
  return true;
}

// The pointers point into `results` and stay valid only while that vector lives. reserve takes the
// full size because the filter may keep every result.
std::vector<const TaskResult*> filter_results(const std::vector<TaskResult>& results,
                                              const RowFilter& filter) {
  std::vector<const TaskResult*> out;
  out.reserve(results.size());
  for (const TaskResult& r : results) {
    if (filter.pass(r.date, r.code)) out.push_back(&r);
  }
  return out;
}

// Columns are zero-based. With factor_count 0, every column, including 0, is rejected.
void check_column_index(std::uint32_t column, std::uint32_t factor_count) {
  if (column >= factor_count) {
    throw ValueError("列索引 " + std::to_string(column) + " 超出范围，因子列数为 " +
                     std::to_string(factor_count));
  }
}

// Only each bound is checked against factor_count. The order start <= end is checked by
// query_columns_range before it calls this.
void check_column_range(std::uint32_t start, std::uint32_t end, std::uint32_t factor_count) {
  if (start >= factor_count) {
    throw ValueError("起始列索引 " + std::to_string(start) + " 超出范围，因子列数为 " +
                     std::to_string(factor_count));
  }
  if (end >= factor_count) {
    throw ValueError("结束列索引 " + std::to_string(end) + " 超出范围，因子列数为 " +
                     std::to_string(factor_count));
  }
}

// The header's record size must equal the size computed from its factor count. The record count
// must then fit in the bytes after the header. Division rounds down, so a partial record at the
// end is ignored. For example, with record size 148 and 1000 bytes after the header, up to 6
// records are accepted and a header count of 7 throws.
void check_layout(const OpenedBackup& file, Lang lang) {
  const bool en = lang == Lang::English;
  const std::uint64_t expected = record_size(file.header.factor_count);
  if (file.header.record_size != expected) {
    const std::string header = std::to_string(file.header.record_size);
    const std::string calc = std::to_string(expected);
    throw ValueError(en ? "Record size mismatch: header says " + header + ", calculated " + calc +
                              ". File may be corrupt."
                        : "记录大小不匹配: 文件头显示 " + header + ", 计算得到 " + calc +
                              ". 文件可能损坏.");
  }
  if (file.header.record_count > (file.size() - kHeaderSize) / expected) {
    throw ValueError(en ? "Backup file appears to be truncated" : "备份文件似乎被截断了");
  }
}

std::vector<std::uint64_t> select_records(const OpenedBackup& file, std::size_t record_bytes,
                                          const RowFilter& filter, ThreadPool& pool) {
  const std::uint64_t count = file.header.record_count;
  // One byte per record, not vector<bool>, so workers marking neighbouring records write separate
  // bytes and do not race.
  std::vector<unsigned char> keep(count);
  pool.parallel_for(
      count,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const StoredRecord head = read_record_head(record_at(file, i, record_bytes));
          keep[i] = filter.pass(head.date, head.code_bytes) ? 1 : 0;
        }
      },
      grain_for(count, pool));
  std::vector<std::uint64_t> rows;
  // The serial gather after the parallel marking keeps the selected indices in file order.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (keep[i]) rows.push_back(i);
  }
  return rows;
}

void extract_columns(const OpenedBackup& file, const std::vector<std::uint64_t>* rows,
                     std::size_t row_count, const ColumnOutputs& out, ThreadPool& pool) {
  const std::size_t rsize = record_size(file.header.factor_count);
  const std::size_t width = out.column_end - out.column_begin;
  // Byte offset of factor column_begin inside a record, since each factor takes 8 bytes. Column 2
  // starts at kFactors + 16.
  const std::size_t first = record_field::kFactors + 8 * std::size_t{out.column_begin};
  pool.parallel_for(
      row_count,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          const unsigned char* rec = record_at(file, rows ? (*rows)[r] : r, rsize);
          // The date is the first 8 bytes of a record. memcpy reads it whatever the alignment of
          // the record in the mapping.
          if (out.dates) std::memcpy(&out.dates[r], rec, 8);
          if (out.timestamps) std::memcpy(&out.timestamps[r], rec + record_field::kTimestamp, 8);
          // Output row r starts at r * width, so each row is written by exactly one worker. A
          // zero-width range copies nothing.
          if (out.factors && width > 0)
            std::memcpy(out.factors + r * width, rec + first, 8 * width);
        }
      },
      grain_for(row_count, pool));
}

std::vector<std::string_view> row_codes(const OpenedBackup& file,
                                        const std::vector<std::uint64_t>* rows,
                                        std::size_t row_count, std::size_t& width,
                                        ThreadPool& pool) {
  const std::size_t rsize = record_size(file.header.factor_count);
  std::vector<std::string_view> codes(row_count);
  // The widths are measured while each record's bytes are at hand, chunk by chunk.
  const std::size_t chunk = grain_for(row_count, pool);
  // Rounds up, so 10,000 rows in chunks of 4096 give 3 chunks, the last covering rows 8192 to
  // 9999. Zero rows give zero chunks.
  const std::size_t chunks = (row_count + chunk - 1) / chunk;
  std::vector<std::size_t> widest(chunks, 0);
  // Each chunk index owns its own slot in `widest`, so no lock is needed. The stored views point
  // into the mapped file and stay valid only while it stays open.
  pool.for_each_index(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(row_count, (c + 1) * chunk);
    std::size_t w = 0;
    for (std::size_t r = c * chunk; r < end; ++r) {
      const std::string_view code =
          read_record_head(record_at(file, rows ? (*rows)[r] : r, rsize)).code_bytes;
      codes[r] = code;
      w = std::max(w, code_points(code));
    }
    widest[c] = w;
  });
  // The floor of 1 keeps one cell per row even when every code is empty.
  width = 1;
  for (std::size_t w : widest) width = std::max(width, w);
  return codes;
}

void read_factor_column(const OpenedBackup& file, std::uint32_t column, double* out,
                        ThreadPool& pool) {
  const std::uint64_t count = file.header.record_count;
  const std::size_t rsize = record_size(file.header.factor_count);
  // `base` points at the requested factor of record 0. Record i's value then lies i * rsize bytes
  // further on, so no record head is read.
  const unsigned char* base = file.data() + kHeaderSize + record_field::kFactors + 8 * std::size_t{column};
  pool.parallel_for(
      count,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) std::memcpy(out + i, base + i * rsize, 8);
      },
      grain_for(count, pool));
}

std::size_t check_backup_matrix(const OpenedBackup& file) {
  const std::uint64_t count = file.header.record_count;
  if (count == 0) throw ValueError("No records found in backup file");
  // The header's own record_size is not consulted here. Version kVersion uses the computed size,
  // and every other version uses the fixed kV1RecordSize.
  const std::size_t rsize =
      file.header.version == kVersion ? record_size(file.header.factor_count) : kV1RecordSize;
  if (count > (file.size() - kHeaderSize) / rsize) {
    throw ValueError("Backup file appears to be truncated");
  }
  return rsize;
}

void fill_backup_matrix(const OpenedBackup& file, std::size_t record_bytes,
                        const std::vector<std::uint64_t>* rows, std::size_t row_count, double* out,
                        ThreadPool& pool) {
  const bool v2 = file.header.version == kVersion;
  const std::uint32_t n = file.header.factor_count;
  const std::size_t cols = std::size_t{n} + 3;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The chunk size derives from the file's record count, not from row_count, with a floor of 64
  // rows.
  const std::size_t chunk = std::max<std::size_t>(64, file.header.record_count / pool.size());
  pool.parallel_for(
      row_count,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          const unsigned char* rec = record_at(file, rows ? (*rows)[r] : r, record_bytes);
          const StoredRecord head = read_record_head(rec);
          double* row = out + r * cols;
          row[0] = static_cast<double>(head.date);
          const std::optional<double> code = parse_code_number(head.code_bytes);
          // A code that parses as a number is stored as that number. Otherwise version 2 stores
          // NaN and version 1 falls back to the stored code hash.
          row[1] = code ? *code : v2 ? nan : static_cast<double>(head.code_hash);
          row[2] = static_cast<double>(head.timestamp);
          // A version-1 record has 256 slots, of which its own count says how many hold values.
          const std::size_t present =
              v2 ? n : std::min<std::size_t>({head.factor_count, n, kV1FactorSlots});
          if (present > 0) std::memcpy(row + 3, rec + record_field::kFactors, 8 * present);
          for (std::size_t j = present; j < n; ++j) row[3 + j] = nan;
        }
      },
      chunk);
}

// The grammar is checked by hand before strtod, so leading spaces, hex forms and trailing text are
// all rejected. The sign is stripped only for matching, and the full text goes to strtod. "-1.5e3"
// gives body "1.5e3", two mantissa digits and one exponent digit, and returns -1500.
std::optional<double> parse_code_number(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const double sign = !text.empty() && text[0] == '-' ? -1.0 : 1.0;
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // Any sign before "nan" is dropped.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], with at least one digit before the exponent.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  // ".5" and "5." both pass, but "." alone has no digits and fails.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are rejected, because an exponent marker needs at least one digit.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, as in "12abc" or "0x1A", rejects the whole text.
  if (i != body.size()) return std::nullopt;

  // strtod gives the correctly rounded value, infinity on overflow and 0 on underflow.
  char buffer[72];
  // strtod needs a NUL-terminated string, which a string_view is not. Texts of up to 71 characters
  // are terminated in the stack buffer, and longer ones are copied into a std::string.
  if (text.size() < sizeof buffer) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return strtod_c(buffer);
  }
  return strtod_c(std::string(text).c_str());
}

std::size_t code_width(const std::vector<std::string_view>& codes, ThreadPool& pool) {
  // Fixed chunks of 16,384 codes, each with its own slot in `widest`. An empty vector gives zero
  // chunks and width 1.
  const std::size_t chunk = 16384;
  const std::size_t chunks = (codes.size() + chunk - 1) / chunk;
  std::vector<std::size_t> widest(chunks, 0);
  pool.for_each_index(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(codes.size(), (c + 1) * chunk);
    std::size_t w = 0;
    for (std::size_t r = c * chunk; r < end; ++r) w = std::max(w, code_points(codes[r]));
    widest[c] = w;
  });
  std::size_t width = 1;
  for (std::size_t w : widest) width = std::max(width, w);
  return width;
}

// `out` holds codes.size() rows of `width` cells. `width` must be at least the code-point count of
// every code, as code_width returns.
void fill_code_table(const std::vector<std::string_view>& codes, std::size_t width, char32_t* out,
                     ThreadPool& pool) {
  pool.parallel_for(
      codes.size(),
      [&](std::size_t b, std::size_t e) {
        // One scratch buffer per worker, reused across its rows, so rows longer than `width` bytes
        // do not allocate each time.
        std::vector<char32_t> buffer;
        for (std::size_t r = b; r < e; ++r) {
          char32_t* row = out + r * width;
          const std::string_view code = codes[r];
          std::size_t used;
          if (is_ascii(code)) {
            used = code.size();
            // ASCII bytes are their own code points, so they are widened without decoding.
            for (std::size_t i = 0; i < used; ++i) row[i] = static_cast<unsigned char>(code[i]);
          } else if (code.size() <= width) {
            used = decode_utf8_lossy_ucs4(code, row);
          } else {
            // More bytes than columns: decode aside (it still fits, width is the widest code).
            buffer.resize(code.size());
            used = decode_utf8_lossy_ucs4(code, buffer.data());
            std::copy_n(buffer.data(), used, row);
          }
          // Cells past the decoded code points are zeroed. When used equals width, nothing is
          // filled.
          std::fill(row + used, row + width, U'\0');
        }
      },
      grain_for(codes.size(), pool));
}

}  // namespace lumora::runner
