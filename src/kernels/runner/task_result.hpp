// The unit of the task runner: one task's result as a worker returns it and the backup file
// stores it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::runner {

struct TaskResult {
  std::int64_t date = 0;
  std::string code;            // UTF-8 text as the caller passed it
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch when the task started
  std::vector<double> facs;    // factor values; NaN marks a missing value
};

}  // namespace lumora::runner
