// Time budgets measured on the monotonic clock from the start of a computation.
#pragma once

#include <chrono>
#include <optional>

namespace lumora {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No budget: expired() is always false.
  Deadline() = default;
  // A budget of `seconds` from now; std::nullopt means unlimited.
  explicit Deadline(std::optional<double> seconds) : start_(Clock::now()) {
    if (seconds) {
      limited_ = true;
      budget_ = *seconds;
    }
  }

  bool limited() const { return limited_; }
  double elapsed_seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }
  bool expired() const { return limited_ && elapsed_seconds() > budget_; }

 private:
  Clock::time_point start_ = Clock::now();
  bool limited_ = false;
  double budget_ = 0.0;
};

}  // namespace lumora
