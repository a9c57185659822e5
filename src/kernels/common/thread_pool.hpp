// Data-parallel thread pool: a process-wide shared pool and dedicated pools built for one call.
// parallel_for hands out index ranges dynamically, joins before returning and re-throws the first
// exception raised by any worker on the calling thread. Worker threads never touch Python objects.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora {

class ThreadPool {
 public:
  // Starts `threads` worker threads (at least one). Throws std::system_error when the system
  // refuses a thread; callers that have a designed message wrap it.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Calls body(begin, end) for consecutive ranges covering [0, n), each at most `grain` long,
  // handed out to the pool's threads on demand. Returns when every range is done. If a range
  // throws, ranges not yet started are skipped and the first exception is re-thrown here.
  // Called from inside one of this pool's workers it runs the ranges inline (no deadlock).
  template <class Body>
  void parallel_for(std::size_t n, Body&& body, std::size_t grain = 1) {
    run(n, grain == 0 ? 1 : grain, [&body](std::size_t b, std::size_t e) { body(b, e); });
  }

  // Calls task(i) for every i in [0, n), one index at a time.
  template <class Task>
  void for_each_index(std::size_t n, Task&& task) {
    parallel_for(n, [&task](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) task(i);
    });
  }

 private:
  using RangeFn = std::function<void(std::size_t, std::size_t)>;
  void run(std::size_t n, std::size_t grain, const RangeFn& fn);
  void worker_loop();
  void work_on_current_job(std::unique_lock<std::mutex>& lock);

  std::vector<std::thread> workers_;
  std::mutex submit_mutex_;  // one job at a time per pool
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::size_t generation_ = 0;

  // Current job (guarded by mutex_ except next_, which workers claim atomically under mutex_).
  const RangeFn* job_ = nullptr;
  std::size_t job_n_ = 0;
  std::size_t job_grain_ = 1;
  std::size_t next_ = 0;
  std::size_t active_ = 0;
  std::exception_ptr error_;
};

// Most threads any pool gets, whatever is asked for: a mistyped count must not exhaust the
// machine.
inline constexpr std::size_t kMaxPoolThreads = 4096;

// `requested` threads, at most kMaxPoolThreads.
constexpr std::size_t capped_thread_count(std::size_t requested) {
  return requested < kMaxPoolThreads ? requested : kMaxPoolThreads;
}

// Number of logical processors, or LUMORA_NUM_THREADS when set to an integer from 1 to
// kMaxPoolThreads (other values are ignored).
std::size_t default_thread_count();
std::size_t logical_processors();

// The process-wide pool, created on first use. After fork() the child process starts without
// threads and builds a fresh pool on its first use. Throws RuntimeError when the system refuses
// the pool's threads.
ThreadPool& shared_pool();

}  // namespace lumora
