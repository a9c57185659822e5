// Row ranking over the shared pool: one independent sort per row, results written by row.
#include "rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "kernels/common/radix_sort.hpp"
#include "kernels/common/sort_key.hpp"

namespace lumora::tables {
namespace {

enum class Method { kAverage, kMin, kMax, kFirst, kDense };
enum class NaOption { kKeep, kTop, kBottom };

// Values closer than this are one tie group.
constexpr double kTieTolerance = 1e-15;

// True when `v` belongs to the tie group that starts at `anchor`. Equal infinities are one group
// even though their difference is not a number.
inline bool same_group(double anchor, double v) {
  return v == anchor || std::fabs(v - anchor) < kTieTolerance;
}

using Entry = KeyedPosition;  // key complemented for a descending sort, pos = column

struct RowRanker {
  Method method;
  NaOption na;
  bool ascending;
  std::vector<Entry> present;
  std::vector<Entry> scratch;
  std::vector<std::ptrdiff_t> missing;

  double value(const Entry& e) const { return value_of_ascending_key(ascending ? e.key : ~e.key); }

  // Number of distinct present values: values in ascending order, a value counting as new when
  // it differs by at least the tolerance from the last counted one.
  std::size_t distinct_count() {
    if (present.empty()) return 0;
    if (ascending)
      return count_groups(present.size(), [&](std::size_t k) { return value(present[k]); });
    // Descending sort: walk it backwards, equal values in reverse column order (the values alone
    // matter here).
    const std::size_t n = present.size();
    return count_groups(n, [&](std::size_t k) { return value(present[n - 1 - k]); });
  }
  template <class ValueAt>
  static std::size_t count_groups(std::size_t n, ValueAt at) {
    std::size_t d = 1;
    double last = at(0);
    for (std::size_t k = 1; k < n; ++k) {
      const double v = at(k);
      if (!same_group(last, v)) {
        ++d;
        last = v;
      }
    }
    return d;
  }

  void rank(VectorView<const double> row, double* out) {
    const std::ptrdiff_t cols = row.size();
    present.clear();
    missing.clear();
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
      const double v = row[c];
      if (std::isnan(v)) {
        missing.push_back(c);
      } else {
        const std::uint64_t k = ascending_key(v);
        present.push_back(Entry{ascending ? k : ~k, static_cast<std::uint64_t>(c)});
      }
    }
    radix_sort_by_key(present, scratch);  // entries were added in column order
    std::fill(out, out + cols, std::nan(""));

    const std::size_t n = present.size();
    const std::size_t f = missing.size();
    if (f > 0 && na != NaOption::kKeep) rank_missing(out, n, f);
    if (n == 0) return;

    const double a = na == NaOption::kTop ? static_cast<double>(f) : 0.0;
    if (method == Method::kFirst) {
      for (std::size_t k = 0; k < n; ++k) out[present[k].pos] = static_cast<double>(k + 1) + a;
      return;
    }
    const double b = (na == NaOption::kTop && f > 0) ? 1.0 : 0.0;
    std::size_t group = 0;
    for (std::size_t s = 0; s < n;) {
      const double anchor = value(present[s]);
      std::size_t e = s + 1;
      while (e < n && same_group(anchor, value(present[e]))) ++e;
      ++group;
      double r = 0.0;
      switch (method) {
        case Method::kMin:
          r = static_cast<double>(s + 1) + a;
          break;
        case Method::kMax:
          r = static_cast<double>(e) + a;
          break;
        case Method::kAverage:
          r = static_cast<double>(s + e + 1) / 2.0 + a;
          break;
        case Method::kDense:
          r = static_cast<double>(group) + b;
          break;
        case Method::kFirst:
          break;
      }
      for (std::size_t k = s; k < e; ++k) out[present[k].pos] = r;
      s = e;
    }
  }

  void rank_missing(double* out, std::size_t n, std::size_t f) {
    const bool top = na == NaOption::kTop;
    const double dn = static_cast<double>(n);
    const double df = static_cast<double>(f);
    double shared = 0.0;
    switch (method) {
      case Method::kMin:
        shared = top ? 1.0 : dn + 1.0;
        break;
      case Method::kMax:
        shared = top ? df : dn + df;
        break;
      case Method::kAverage:
        shared = top ? (df + 1.0) / 2.0 : (2.0 * dn + df + 1.0) / 2.0;
        break;
      case Method::kDense:
        shared = top ? 1.0 : static_cast<double>(distinct_count()) + 1.0;
        break;
      case Method::kFirst:
        for (std::size_t k = 0; k < f; ++k) {
          out[missing[k]] = static_cast<double>(k + 1) + (top ? 0.0 : dn);
        }
        return;
    }
    for (std::ptrdiff_t c : missing) out[c] = shared;
  }
};

bool parse_method(const std::string& s, Method& m) {
  if (s == "average")
    m = Method::kAverage;
  else if (s == "min")
    m = Method::kMin;
  else if (s == "max")
    m = Method::kMax;
  else if (s == "first")
    m = Method::kFirst;
  else if (s == "dense")
    m = Method::kDense;
  else
    return false;
  return true;
}

bool any_present(MatrixView<const double> data) {
  for (std::ptrdiff_t r = 0; r < data.rows(); ++r) {
    for (std::ptrdiff_t c = 0; c < data.cols(); ++c) {
      if (!std::isnan(data(r, c))) return true;
    }
  }
  return false;
}

}  // namespace

OwnedMatrix rank_axis1(MatrixView<const double> data, const std::string& method, bool ascending,
                       const std::string& na_option) {
  const std::ptrdiff_t rows = data.rows();
  const std::ptrdiff_t cols = data.cols();
  OwnedMatrix result(rows, cols);
  if (rows == 0) return result;

  NaOption na;
  if (na_option == "keep")
    na = NaOption::kKeep;
  else if (na_option == "top")
    na = NaOption::kTop;
  else if (na_option == "bottom")
    na = NaOption::kBottom;
  else
    throw InternalFault("不支持的na_option: " + na_option);

  // The method matters once some row has a present value, or a missing value that gets a rank.
  Method m = Method::kAverage;
  if (!parse_method(method, m)) {
    const bool needed = cols > 0 && (na != NaOption::kKeep || any_present(data));
    if (needed) throw InternalFault("不支持的method: " + method);
    std::fill(result.data.begin(), result.data.end(), std::nan(""));
    return result;
  }

  const std::size_t grain = std::max<std::size_t>(1, 16384 / static_cast<std::size_t>(cols + 1));
  shared_pool().parallel_for(
      static_cast<std::size_t>(rows),
      [&](std::size_t begin, std::size_t end) {
        RowRanker ranker{m, na, ascending, {}, {}, {}};
        ranker.present.reserve(static_cast<std::size_t>(cols));
        for (std::size_t r = begin; r < end; ++r) {
          const auto row = static_cast<std::ptrdiff_t>(r);
          ranker.rank(data.row(row), result.data.data() + row * cols);
        }
      },
      grain);
  return result;
}

}  // namespace lumora::tables
