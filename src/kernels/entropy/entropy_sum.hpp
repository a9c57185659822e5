// Accumulation of -sum p ln p. The sum runs over up to millions of groups, so it is compensated
// (Neumaier): plain left-to-right addition would lose about 1e-12 relative over 1e5 groups,
// which then dominates the small differences of two entropies.
#pragma once

#include <cmath>
#include <cstdint>

namespace lumora::entropy {

class EntropySum {
 public:
  // Adds the term -p ln p of one group with probability p.
  void add_probability(double p) { add_term(-(p * std::log(p))); }
  // Adds the terms of `groups` groups that all have probability p (one rounding for the
  // product instead of one per addition).
  void add_probability(double p, std::uint64_t groups) {
    add_term(-(p * std::log(p)) * static_cast<double>(groups));
  }

  double value() const { return sum_ + compensation_; }

 private:
  void add_term(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) {
      compensation_ += (sum_ - t) + x;
    } else {
      compensation_ += (x - t) + sum_;
    }
    sum_ = t;
  }

  double sum_ = 0.0;
  double compensation_ = 0.0;
};

}  // namespace lumora::entropy
