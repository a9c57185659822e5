// Implementation of the data-parallel pool and its fork handling.
#include "thread_pool.hpp"

#include <pthread.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "errors.hpp"

namespace lumora {
namespace {

thread_local const ThreadPool* current_worker_pool = nullptr;

std::mutex shared_pool_mutex;
ThreadPool* shared_pool_instance = nullptr;
bool atfork_registered = false;

// Fork handlers: hold the creation lock across fork so the child never inherits it locked, and
// make the child forget the parent's pool (its threads do not exist in the child). The old pool
// object is deliberately leaked: destroying it would try to join threads that are gone.
void before_fork() { shared_pool_mutex.lock(); }
void after_fork_parent() { shared_pool_mutex.unlock(); }
void after_fork_child() {
  shared_pool_instance = nullptr;
  new (&shared_pool_mutex) std::mutex();
}

}  // namespace

std::size_t logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t default_thread_count() {
  if (const char* env = std::getenv("LUMORA_NUM_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v <= static_cast<long>(kMaxPoolThreads))
      return static_cast<std::size_t>(v);
  }
  return logical_processors();
}

ThreadPool& shared_pool() {
  std::lock_guard<std::mutex> lock(shared_pool_mutex);
  if (!atfork_registered) {
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    atfork_registered = true;
  }
  if (shared_pool_instance == nullptr) {
    try {
      shared_pool_instance = new ThreadPool(default_thread_count());
    } catch (const std::system_error& e) {
      // The system refused a thread: a machinery failure, reported as RuntimeError. Nothing is
      // kept, so a later call tries again.
      throw RuntimeError(std::string("Failed to create thread pool: ") + e.what());
    }
  }
  return *shared_pool_instance;
}

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::work_on_current_job(std::unique_lock<std::mutex>& lock) {
  // Claims ranges under the lock and runs them without it.
  const RangeFn* fn = job_;
  while (!error_ && next_ < job_n_) {
    std::size_t begin = next_;
    std::size_t end = job_n_ - begin > job_grain_ ? begin + job_grain_ : job_n_;
    next_ = end;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*fn)(begin, end);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !error_) error_ = failure;
  }
}

void ThreadPool::worker_loop() {
  current_worker_pool = this;
  std::size_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (job_ == nullptr) continue;
    ++active_;
    work_on_current_job(lock);
    if (--active_ == 0) done_.notify_all();
  }
}

void ThreadPool::run(std::size_t n, std::size_t grain, const RangeFn& fn) {
  if (n == 0) return;
  if (current_worker_pool == this) {  // nested use from our own worker: run inline
    for (std::size_t b = 0; b < n; b += grain) fn(b, n - b > grain ? b + grain : n);
    return;
  }
  std::lock_guard<std::mutex> submit(submit_mutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  job_ = &fn;
  job_n_ = n;
  job_grain_ = grain;
  next_ = 0;
  active_ = 0;
  error_ = nullptr;
  ++generation_;
  wake_.notify_all();
  // Done when every range has been claimed (or an error stopped claiming) and no worker is
  // still running one.
  done_.wait(lock, [&] { return (next_ >= job_n_ || error_) && active_ == 0; });
  job_ = nullptr;
  std::exception_ptr err = error_;
  error_ = nullptr;
  lock.unlock();
  if (err) std::rethrow_exception(err);
}

}  // namespace lumora
