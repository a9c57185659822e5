// Time budgets measured on the monotonic clock from the start of a computation.
#pragma once

#include <chrono>
#include <cstdint>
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

// Thrown by BudgetTicker when the budget has run out. It never leaves a kernel: the function
// that owns the budget catches it and returns its expired result.
struct BudgetExpired {};

// Budget checks inside loops that can run long (a scan over a window that may span the whole
// input): counts steps and looks at the clock once every kEvery of them, so the clock stays out
// of the hot path yet a long scan ends soon after the budget runs out. One per thread.
class BudgetTicker {
 public:
  static constexpr std::uint32_t kEvery = 1u << 14;

  explicit BudgetTicker(const Deadline& deadline) : deadline_(deadline) {}

  // One step of work; throws BudgetExpired when a look at the clock finds the budget spent.
  void step() {
    if (--left_ == 0) look();
  }

 private:
  void look() {
    left_ = kEvery;
    if (deadline_.expired()) throw BudgetExpired{};
  }

  const Deadline& deadline_;
  std::uint32_t left_ = kEvery;
};

}  // namespace lumora
