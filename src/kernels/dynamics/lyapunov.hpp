// Largest Lyapunov exponent of a scalar series by delay embedding and nearest-neighbour divergence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::dynamics {

struct LyapunovOptions {
  std::string method = "auto";  // "manual", "mutual_info", "autocorrelation"; anything else: both
  std::optional<std::uint32_t> m;
  std::optional<std::uint32_t> tau;
  std::uint32_t max_t = 30;
  std::uint32_t max_tau = 20;
  std::uint32_t max_m = 10;
  std::uint32_t mi_bins = 20;
};

struct LyapunovResult {
  double exponent;                 // slope of the fitted divergence line, NaN without a fit
  std::vector<double> divergence;  // mean log distance per step (empty without a fit)
  std::uint64_t m;                 // embedding dimension used
  std::uint64_t tau;               // delay used
  std::string method;              // the method text as given
  double intercept;                // NaN without a fit
  double r_squared;                // NaN without a fit
  std::uint64_t phase_space_size;  // embedded points (0 when the embedding was abandoned)
  std::uint64_t data_length;
};

// Rescales the series to [0, 1], chooses (m, tau) by the method, bounds them so the point cloud
// stays small, follows nearest-neighbour pairs for up to max_t steps and fits a line to the mean
// log distances. Too little data gives the result with NaN fit values. Throws ValueError for
// "manual" without both m and tau, and for mi_bins = 0 where mutual information is computed.
LyapunovResult lyapunov_exponent(VectorView<const double> data, const LyapunovOptions& options);

}  // namespace lumora::dynamics
