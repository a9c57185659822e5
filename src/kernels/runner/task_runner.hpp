// The parallel task runner: the resume scan of the backup file, and one run of the task queue
// over worker processes with a collector thread that appends results in batches of 1000.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kernels/runner/backup_file.hpp"

namespace lumora::runner {

struct Task {
  std::int64_t date = 0;
  std::string code;
  bool operator==(const Task&) const = default;
};

// Results appended per batch.
inline constexpr std::size_t kBatchSize = 1000;

using TaskKeySet = std::unordered_set<TaskKey, TaskKeyHash>;

// The tasks stored in the backup file at `path` (none when it does not exist), by their keys:
// date, the first 32 bytes of the code and the hash of the whole code. With `dates`, only
// records whose date is in it count. A version-2 file shorter than its header claims contributes
// its complete records. Throws lumora::OSError "Failed to read backup: {}".
TaskKeySet scan_completed(const std::string& path, const std::unordered_set<std::int64_t>* dates);

// The dates and the codes of a run's tasks: in update mode they limit the resume scan (dates)
// and the rows read back at the end (each set on its own).
struct TaskFilters {
  std::unordered_set<std::int64_t> dates;
  std::unordered_set<std::string> codes;
};
TaskFilters filters_of(const std::vector<Task>& tasks);

// What a run still has to do: the tasks not stored in the backup file, in input order (duplicates
// within the tasks all kept), and the number of distinct stored tasks that count as done. A task
// is stored when a record has its key (task_key): its date, the first 32 bytes of its code and
// the hash of its whole code, so a code longer than a record keeps resumes exactly. Both runners
// resume through this. With `dates`, only stored records whose date is in it count. Throws
// lumora::OSError "Failed to read backup: {}" as scan_completed does.
struct ResumePlan {
  std::vector<Task> pending;
  std::size_t completed = 0;
};
ResumePlan plan_resume(const std::vector<Task>& tasks, const std::string& path,
                       const std::unordered_set<std::int64_t>* dates);

struct RunSettings {
  std::string backup_path;
  std::uint32_t factor_count = 0;        // expected_result_length
  std::uint32_t restart_interval = 200;  // batches between restart requests
  std::uint32_t n_jobs = 1;
  std::string python_code;
  std::string interpreter;
  std::string_view worker_script;
  std::chrono::steady_clock::time_point start;  // the run's start instant
};

enum class RunOutcome { Completed, Interrupted };

// Runs `tasks` on settings.n_jobs worker processes and appends every result to the backup file,
// printing the progress and error lines on standard output and standard error. The calling
// thread waits for the threads and calls `interrupted()` about every 100 ms; when it returns
// true the run stops handing out tasks, ends the worker processes, lets the collector append
// every result already received and returns Interrupted. Worker scripts live in a private
// directory that is removed before returning. Throws lumora::OSError when that directory cannot
// be created (nothing has started then), and lumora::RuntimeError naming the interpreter and the
// first worker failure when the run ends without a single reply.
RunOutcome run_tasks(const RunSettings& settings, std::vector<Task> tasks,
                     const std::function<bool()>& interrupted);

// Writes text to the process's standard output / standard error and flushes it.
void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace lumora::runner
