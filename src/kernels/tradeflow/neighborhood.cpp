// Order neighbourhood analysis: aggregation of trade records into orders, the order-number
// windows and the per-order feature rows, optionally on a dedicated thread pool.
#include "neighborhood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "kernels/common/flat_tables.hpp"

namespace lumora::tradeflow {
namespace {

constexpr std::size_t kColumns = 18;
const char* const kColumnNames[kColumns] = {
    "订单编号",       "订单类型",       "同向成交量比",  "异向成交量比", "同向均量比",
    "异向均量比",     "总成交量比",     "总均量比",      "同向邻居数",   "异向邻居数",
    "同向时差总和",   "异向时差总和",   "同向时差均值",  "异向时差均值", "同向时差量相关",
    "异向时差量相关", "同向时间量相关", "异向时间量相关"};

// The order table, sorted by order number, one entry per distinct non-zero order number.
struct Orders {
  std::vector<std::int64_t> number;
  std::vector<float> volume;       // single-precision sum of the order's record volumes
  std::vector<std::int64_t> time;  // latest exchange time of its records
  std::vector<bool> ask;           // side where the number was first seen
};

// Rounds to single precision as an IEEE conversion does, without relying on the conversion of
// out-of-range values (which C++ leaves undefined).
float to_single(double v) {
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp: rounds to infinity
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(v) >= kOverflow) return v > 0.0 ? kInfinity : -kInfinity;
  return static_cast<float>(v);
}

Orders aggregate(VectorView<const std::int64_t> ask_order, VectorView<const std::int64_t> bid_order,
                 VectorView<const double> volume, VectorView<const std::int64_t> exchtime) {
  struct Record {
    std::int64_t number;
    float volume;
    std::int64_t time;
    bool ask;
  };
  DenseIndex index;
  std::vector<Record> records;
  auto merge = [&](std::int64_t number, double v, std::int64_t t, bool ask) {
    const auto [pos, inserted] = index.insert(number);
    if (inserted) {
      records.push_back({number, to_single(v), t, ask});
      return;
    }
    Record& r = records[pos];
    r.volume = r.volume + to_single(v);  // single-precision arithmetic
    if (r.time < t) r.time = t;
  };
  for (std::ptrdiff_t i = 0; i < ask_order.size(); ++i) {
    if (ask_order[i] != 0) merge(ask_order[i], volume[i], exchtime[i], true);
    if (bid_order[i] != 0) merge(bid_order[i], volume[i], exchtime[i], false);
  }
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.number < b.number; });
  Orders out;
  out.number.reserve(records.size());
  out.volume.reserve(records.size());
  out.time.reserve(records.size());
  out.ask.reserve(records.size());
  for (const Record& r : records) {
    out.number.push_back(r.number);
    out.volume.push_back(r.volume);
    out.time.push_back(r.time);
    out.ask.push_back(r.ask);
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Truncation toward zero with saturation; NaN gives 0.
std::int64_t truncate_to_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

enum class Window { kFixed, kPercentage, kNone };

// Pearson correlation from centred sums; 0 for fewer than two pairs or a flat variable.
double pearson(std::size_t n, double sxx, double syy, double sxy) {
  if (n < 2) return 0.0;
  const double sx = std::sqrt(sxx);
  const double sy = std::sqrt(syy);
  if (sx < 1e-15 || sy < 1e-15) return 0.0;
  return sxy / (sy * sx);
}

class Features {
 public:
  Features(const Orders& orders, Window window, std::int64_t fixed_range, double percentage_range)
      : o_(orders), window_(window), fixed_(fixed_range), percentage_(percentage_range) {}

  // Writes the feature row of order i into `row` (kColumns values).
  void compute(std::size_t i, double* row) const {
    const std::int64_t k = o_.number[i];
    std::fill(row, row + kColumns, 0.0);
    row[0] = static_cast<double>(k);
    row[1] = o_.ask[i] ? 1.0 : 0.0;
    if (window_ == Window::kNone) return;
    std::int64_t r = fixed_;
    if (window_ == Window::kPercentage) {
      const std::int64_t w =
          truncate_to_int64(std::fabs(static_cast<double>(k) * percentage_ / 100.0));
      r = w <= 1 ? 1 : w;
    }
    // Keys beyond the int64 range saturate, so a huge window simply covers every order.
    const std::int64_t lo_key = saturating_sub(k, r);
    const std::int64_t hi_key = saturating_add(k, r);
    const auto begin = o_.number.begin();
    const std::size_t lo =
        static_cast<std::size_t>(std::lower_bound(begin, o_.number.end(), lo_key) - begin);
    const std::size_t above =
        static_cast<std::size_t>(std::upper_bound(begin, o_.number.end(), hi_key) - begin);
    if (above == 0 || above - 1 < lo) return;
    const std::size_t hi = std::min(above - 1, o_.number.size() - 1);

    // Side 0: same side as the order; side 1: the opposite side. Sums run in table order.
    const std::int64_t t = o_.time[i];
    const bool own_side = o_.ask[i];
    std::size_t n[2] = {0, 0};
    double volume_sum[2] = {0.0, 0.0};
    double distance_sum[2] = {0.0, 0.0};
    double time_sum[2] = {0.0, 0.0};
    for (std::size_t j = lo; j <= hi; ++j) {
      if (o_.number[j] == k) continue;
      const int s = o_.ask[j] == own_side ? 0 : 1;
      ++n[s];
      volume_sum[s] += static_cast<double>(o_.volume[j]);
      distance_sum[s] += distance(o_.time[j], t);
      time_sum[s] += seconds(o_.time[j]);
    }
    if (n[0] + n[1] == 0) return;

    double mean_distance[2], mean_volume[2], mean_time[2];
    for (int s = 0; s < 2; ++s) {
      const double count = static_cast<double>(n[s]);
      mean_distance[s] = distance_sum[s] / count;
      mean_volume[s] = volume_sum[s] / count;
      mean_time[s] = time_sum[s] / count;
    }
    double sdd[2] = {0.0, 0.0}, svv[2] = {0.0, 0.0}, sdv[2] = {0.0, 0.0};
    double stt[2] = {0.0, 0.0}, stv[2] = {0.0, 0.0};
    for (std::size_t j = lo; j <= hi; ++j) {
      if (o_.number[j] == k) continue;
      const int s = o_.ask[j] == own_side ? 0 : 1;
      const double dv = static_cast<double>(o_.volume[j]) - mean_volume[s];
      const double dd = distance(o_.time[j], t) - mean_distance[s];
      const double dt = seconds(o_.time[j]) - mean_time[s];
      sdd[s] += dd * dd;
      svv[s] += dv * dv;
      sdv[s] += dd * dv;
      stt[s] += dt * dt;
      stv[s] += dt * dv;
    }

    const double v = static_cast<double>(o_.volume[i]);
    const double same_n = static_cast<double>(n[0]);
    const double opposite_n = static_cast<double>(n[1]);
    const double all_n = static_cast<double>(n[0] + n[1]);
    if (v > 0.0) {
      const double inverse = 1.0 / v;
      row[2] = volume_sum[0] * inverse;
      row[3] = volume_sum[1] * inverse;
      row[4] = n[0] > 0 ? (volume_sum[0] / same_n) * inverse : 0.0;
      row[5] = n[1] > 0 ? (volume_sum[1] / opposite_n) * inverse : 0.0;
      row[6] = (volume_sum[0] + volume_sum[1]) * inverse;
      row[7] = ((volume_sum[0] + volume_sum[1]) / all_n) * inverse;
    }
    row[8] = same_n;
    row[9] = opposite_n;
    row[10] = distance_sum[0] * 1e-9;
    row[11] = distance_sum[1] * 1e-9;
    row[12] = n[0] > 0 ? (distance_sum[0] / same_n) * 1e-9 : 0.0;
    row[13] = n[1] > 0 ? (distance_sum[1] / opposite_n) * 1e-9 : 0.0;
    row[14] = pearson(n[0], sdd[0], svv[0], sdv[0]);
    row[15] = pearson(n[1], sdd[1], svv[1], sdv[1]);
    row[16] = pearson(n[0], stt[0], svv[0], stv[0]);
    row[17] = pearson(n[1], stt[1], svv[1], stv[1]);
  }

 private:
  // |a - b| in nanoseconds as an unsigned magnitude (no overflow for any two times).
  static double distance(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return static_cast<double>(a >= b ? ua - ub : ub - ua);
  }
  static double seconds(std::int64_t t) { return static_cast<double>(t) / 1e9; }

  const Orders& o_;
  Window window_;
  std::int64_t fixed_;
  double percentage_;
};

}  // namespace

LabelledMatrix order_neighborhood_analysis(VectorView<const std::int64_t> ask_order,
                                           VectorView<const std::int64_t> bid_order,
                                           VectorView<const double> volume,
                                           VectorView<const std::int64_t> exchtime,
                                           std::string neighborhood_type, std::int64_t fixed_range,
                                           double percentage_range, std::uint32_t num_threads) {
  if (bid_order.size() != ask_order.size() || volume.size() != ask_order.size() ||
      exchtime.size() != ask_order.size()) {
    throw ValueError("输入数组长度不一致");
  }
  LabelledMatrix out;
  out.names.assign(kColumnNames, kColumnNames + kColumns);

  const Window window = neighborhood_type == "fixed"        ? Window::kFixed
                        : neighborhood_type == "percentage" ? Window::kPercentage
                                                            : Window::kNone;
  // Orders are aggregated on the calling thread; only the feature rows are spread over a pool.
  const Orders orders = aggregate(ask_order, bid_order, volume, exchtime);
  const std::size_t m = orders.number.size();
  out.values = OwnedMatrix(static_cast<std::ptrdiff_t>(m), kColumns);
  if (m == 0) return out;

  const Features features(orders, window, fixed_range, percentage_range);
  double* rows = out.values.data.data();
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) features.compute(i, rows + i * kColumns);
  };
  if (num_threads <= 1) {
    body(0, m);
    return out;
  }
  std::optional<ThreadPool> pool;
  try {
    pool.emplace(capped_thread_count(num_threads));
  } catch (const std::system_error&) {
    // The requested pool could not start: fall back to one thread per processor.
    try {
      pool.emplace(default_thread_count());
    } catch (const std::system_error& e) {
      throw InternalFault(std::string("线程池创建失败: ") + e.what());
    }
  }
  pool->parallel_for(m, body, 64);
  return out;
}

}  // namespace lumora::tradeflow
