// One run of the task runner: worker threads that each drive a worker process, a collector that
// appends results in batches, and the calling thread that waits for both while watching for
// interrupts.
#include "kernels/runner/task_runner.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kernels/common/errors.hpp"
#include "kernels/runner/backup_file.hpp"
#include "kernels/runner/msgpack_frames.hpp"
#include "kernels/runner/worker_process.hpp"

namespace lumora::runner {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

TaskKeySet scan_completed(const std::string& path, const std::unordered_set<std::int64_t>* dates) {
  std::vector<TaskKey> stored;
  try {
    stored = read_task_keys(path);
  } catch (const Error& e) {
    // The reader names the step that failed; the caller is told only that the backup could not
    // be read, followed by the system's error text.
    std::string_view text = e.message();
    for (std::string_view step : {"Failed to open backup file: ", "Failed to get file metadata: ",
                                  "Failed to memory map file: ", "Failed to read backup file: "}) {
      if (text.substr(0, step.size()) == step) {
        text.remove_prefix(step.size());
        break;
      }
    }
    throw OSError("Failed to read backup: " + std::string(text));
  }
  TaskKeySet done;
  done.reserve(stored.size());
  for (const TaskKey& k : stored) {
    if (dates != nullptr && dates->count(k.date) == 0) continue;
    done.insert(k);
  }
  return done;
}

TaskFilters filters_of(const std::vector<Task>& tasks) {
  TaskFilters f;
  for (const Task& t : tasks) {
    f.dates.insert(t.date);
    f.codes.insert(t.code);
  }
  return f;
}

ResumePlan plan_resume(const std::vector<Task>& tasks, const std::string& path,
                       const std::unordered_set<std::int64_t>* dates) {
  const TaskKeySet done = scan_completed(path, dates);
  ResumePlan plan;
  plan.completed = done.size();
  plan.pending.reserve(tasks.size());
  for (const Task& t : tasks) {
    if (done.count(task_key(t.date, t.code)) == 0) plan.pending.push_back(t);
  }
  return plan;
}

namespace {

using Clock = std::chrono::steady_clock;

// While no process of the run has answered a single task, a worker whose fresh processes die
// before their first reply this many times in a row gives up: the interpreter cannot run workers
// at all (a wrong interpreter, msgpack missing), and retrying would burn through the whole queue
// one failed start per task. Once any process has answered, the setup is known to work and a
// process that dies is always replaced, however many tasks in a row kill it.
constexpr int kMaxFailedStarts = 5;

std::string num(std::uint64_t v) { return std::to_string(v); }

// Unbounded queue from the worker threads to the collector. The collector only acts on whole
// batches (and on the last results), so it is woken when a batch is complete or a sender is
// done, not for every result.
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t senders) : senders_(senders) {}

  // False when the collector is gone.
  bool push(TaskResult&& result) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return false;
      items_.push_back(std::move(result));
      wake = items_.size() >= kBatchSize;
    }
    if (wake) ready_.notify_one();
    return true;
  }

  void sender_done() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }

  // Moves everything queued into `out`, waiting while less than a batch is queued and senders
  // remain. False once every sender is done and the queue is drained.
  bool take_all(std::deque<TaskResult>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return items_.size() >= kBatchSize || senders_ == 0; });
    if (items_.empty()) return false;
    out.swap(items_);
    return true;
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TaskResult> items_;
  std::size_t senders_;
  bool receiver_closed_ = false;
};

// Completion state of one thread, watched by the calling thread.
struct ThreadSlot {
  std::thread thread;
  bool done = false;  // guarded by Run::done_mutex
  std::optional<std::string> fault;
};

struct Run {
  Run(const RunSettings& s, std::vector<Task> t)
      : settings(s), tasks(std::move(t)), results(s.n_jobs), workers(s.n_jobs) {}

  const RunSettings& settings;
  const std::vector<Task> tasks;
  ScriptDirectory scripts;
  CancelSignal cancel;
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> next_task{0};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> any_reply{false};  // some process of the run has answered a task
  ResultQueue results;

  // The first failure any worker met, "Worker {i}: {what} ({detail})": the cause to report
  // when not one task got a reply. Never throws (it also runs in the handlers that report a
  // worker thread's end); a failure to note it only loses the note.
  std::mutex error_mutex;
  std::string first_error;
  void note_error(std::size_t index, std::string_view what, std::string_view detail = {}) noexcept {
    try {
      std::lock_guard lock(error_mutex);
      if (!first_error.empty()) return;
      first_error = "Worker " + num(index) + ": " + std::string(what);
      if (!detail.empty()) first_error += " (" + std::string(detail) + ")";
    } catch (...) {
    }
  }

  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::vector<ThreadSlot> workers;
  ThreadSlot collector;

  void mark_done(ThreadSlot& slot, std::optional<std::string> fault) {
    {
      std::lock_guard lock(done_mutex);
      slot.done = true;
      slot.fault = std::move(fault);
    }
    done_cv.notify_all();
  }
};

// Task frames are sent ahead of the replies only while tasks are short: the process then finds
// its next task waiting instead of sleeping for it, and the host reads several replies per
// wake-up. The work queued in one process stays near kQueuedWork, so a long task goes alone as a
// single request and no worker holds queued tasks while another sits idle at the end of a run.
// The frames in flight stay far below a pipe's capacity, and only small frames are queued.
constexpr auto kQueuedWork = std::chrono::microseconds(1000);
// A process runs this many tasks one at a time before frames queue up behind its current task:
// the time per task is known from a fair sample by then, and a short run never queues at all.
constexpr std::uint64_t kWarmUpReplies = 64;
constexpr std::size_t kMaxInFlight = 64;
constexpr std::size_t kMaxInFlightBytes = 16 * 1024;

// A task sent to the current process and not answered yet.
struct InFlight {
  std::size_t task;
  std::uint64_t number;  // its number among the tasks of the process, from 1
  std::size_t bytes;
  Clock::time_point sent;
};

// How many tasks to keep in flight, from the time the process takes per task.
class Depth {
 public:
  void reset() {
    last_long_ = true;
    replies_ = 0;
  }
  // A reply arrived at `now` for a task sent at `sent`; `previous` is when the reply before it
  // arrived. The first reply of a process carries its start-up and is not counted.
  void reply(std::uint64_t number, Clock::time_point sent, Clock::time_point previous,
             Clock::time_point now) {
    if (number <= 1) return;
    const auto took = now - std::max(sent, previous);
    last_long_ = took >= kQueuedWork;
    estimate_ = replies_ == 0 ? took : (3 * estimate_ + took) / 4;
    ++replies_;
  }
  // The time the process takes per task, while tasks are short.
  std::optional<Clock::duration> per_task() const {
    if (replies_ < kWarmUpReplies || last_long_) return std::nullopt;
    return estimate_;
  }
  std::size_t value() const {
    if (replies_ < kWarmUpReplies || last_long_) return 1;
    const auto per_task = std::max<Clock::duration>(estimate_, std::chrono::microseconds(1));
    const auto fits = static_cast<std::size_t>(
        std::chrono::duration_cast<Clock::duration>(kQueuedWork) / per_task);
    return std::clamp<std::size_t>(fits, 1, kMaxInFlight);
  }

 private:
  bool last_long_ = true;
  std::uint64_t replies_ = 0;  // replies counted in the estimate
  Clock::duration estimate_{};
};

// The tasks one process may have in flight. Near the end of the queue a worker takes no more
// than its share of the tasks left, so that tasks that turn out long at the end of a run are not
// queued up behind each other in one process while other workers run out of work.
std::size_t depth_limit(const Run& run, const Depth& depth) {
  const std::size_t taken = std::min(run.next_task.load(), run.tasks.size());
  const std::size_t share = (run.tasks.size() - taken) / run.settings.n_jobs;
  return std::clamp<std::size_t>(share, 1, depth.value());
}

void worker_loop(Run& run, std::size_t index) {
  const RunSettings& s = run.settings;
  const std::string who = "❌ Worker " + num(index);
  const std::string script = run.scripts.script_path(index);
  std::optional<WorkerProcess> process;
  // Tasks this worker has taken and not sent yet; they go first, in order, to the next process:
  // the task taken when a restart was requested, and the tasks a process that died left
  // unanswered after the one it died on.
  std::deque<std::size_t> held;
  std::deque<InFlight> in_flight;
  std::size_t bytes_in_flight = 0;
  bool queue_done = false;  // the shared queue has no task left
  bool restarting = false;  // restart once the tasks in flight are answered
  std::uint64_t task_number = 0;
  int failed_starts = 0;
  Depth depth;
  Clock::time_point last_reply;
  std::string batch;  // task frames gathered for one write
  std::vector<std::size_t> batch_sizes;
  TaskFrames frames(s.python_code, s.factor_count);

  while (true) {
    if (!process) {
      if (run.cancelled.load()) return;
      run.restart_requested.store(false);
      try {
        process.emplace(script, s.worker_script, s.interpreter, run.cancel);
      } catch (const ScriptWriteError& e) {
        print_err(who + " 创建脚本失败: " + e.what() + "\n");
        run.note_error(index, "cannot write the worker script", e.what());
        return;
      } catch (const LaunchError& e) {
        print_err(who + " 启动Python进程失败: " + e.what() + "\n");
        run.note_error(index, "cannot launch the interpreter", e.what());
        return;
      }
      task_number = 0;
      depth.reset();
    }

    try {
      // Send what may go now. Frames queued behind a task in flight are gathered into one
      // write of at most kMaxQueuedFrame bytes, which the pipe takes whole or not at all; the
      // tasks of a write that does not go stay held.
      std::size_t batched = 0;  // held[0, batched) are in `batch`
      batch.clear();
      batch_sizes.clear();
      auto flush = [&] {
        if (batched == 0) return true;
        const bool sent = process->try_send(batch);
        if (sent) {
          const Clock::time_point now = Clock::now();
          for (std::size_t i = 0; i < batched; ++i) {
            in_flight.push_back({held.front(), ++task_number, batch_sizes[i], now});
            held.pop_front();
          }
          bytes_in_flight += batch.size();
        }
        batch.clear();
        batch_sizes.clear();
        batched = 0;
        return sent;
      };
      // Replies already read are taken first, so that the frames freed by them go together.
      while (!restarting && !(in_flight.size() > 1 && process->reply_buffered())) {
        const std::size_t queued = in_flight.size() + batched;
        if (queued > 0 && queued >= depth_limit(run, depth)) break;
        if (run.cancelled.load()) throw Cancelled();
        if (held.size() == batched) {
          if (queue_done) break;
          const std::size_t t = run.next_task.fetch_add(1);
          if (t >= run.tasks.size()) {
            queue_done = true;
            break;
          }
          held.push_back(t);
          bool requested = true;
          if (run.restart_requested.compare_exchange_strong(requested, false)) {
            restarting = true;
            break;
          }
        }
        const Task& task = run.tasks[held[batched]];
        const std::string_view frame = frames.frame(task.date, task.code);
        if (queued == 0) {
          const Clock::time_point now = Clock::now();
          in_flight.push_back({held.front(), ++task_number, frame.size(), now});
          held.pop_front();
          bytes_in_flight = frame.size();
          last_reply = now;
          process->send(frame);
          continue;
        }
        if (frame.size() > kMaxQueuedFrame ||
            bytes_in_flight + batch.size() + frame.size() > kMaxInFlightBytes) {
          break;
        }
        if (batch.size() + frame.size() > kMaxQueuedFrame && !flush()) break;
        batch.append(frame);
        batch_sizes.push_back(frame.size());
        ++batched;
      }
      flush();

      if (in_flight.empty()) {
        if (restarting) {
          // Every task sent to the old process is answered; the new one starts with the task
          // taken meanwhile.
          process->stop();
          process.reset();
          restarting = false;
          continue;
        }
        process->stop();
        return;
      }

      // With several short tasks queued, the process has work for a while: rather than wake for
      // each reply, come back when about half of them are done and read those at once.
      if (in_flight.size() >= 4 && !process->reply_buffered()) {
        if (const auto per_task = depth.per_task()) {
          const auto nap = std::min<Clock::duration>(
              *per_task * static_cast<long>(in_flight.size() / 2), kQueuedWork / 2);
          std::this_thread::sleep_for(nap);
        }
      }

      // The reply of the oldest task in flight.
      const InFlight sent = in_flight.front();
      const Task& task = run.tasks[sent.task];
      std::optional<TaskResult> result;
      try {
        result = process->receive(in_flight.size() == 1);
      } catch (const DecodeError& e) {
        in_flight.pop_front();
        bytes_in_flight -= sent.bytes;
        run.any_reply.store(true);
        failed_starts = 0;
        print_err(who + " 任务 #" + num(sent.number) + " 结果解析失败: " + e.what() + "\n");
        TaskResult substitute;
        substitute.date = task.date;
        substitute.code = task.code;
        substitute.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        substitute.facs.assign(s.factor_count, std::numeric_limits<double>::quiet_NaN());
        if (!run.results.push(std::move(substitute))) {
          print_err(who + " 错误结果发送失败: result queue is closed\n");
          break;
        }
        continue;
      }
      const Clock::time_point now = Clock::now();
      depth.reply(sent.number, sent.sent, last_reply, now);
      last_reply = now;
      in_flight.pop_front();
      bytes_in_flight -= sent.bytes;
      run.any_reply.store(true);
      failed_starts = 0;
      if (!run.results.push(std::move(*result))) {
        print_err(who + " 任务 #" + num(sent.number) + " 结果发送失败: result queue is closed\n");
        break;  // nothing can be stored any more
      }
    } catch (const WorkerIoError& e) {
      // The process died or its stream is unusable. It answered in order, so it died on the
      // oldest task in flight: that task gets no result in this run. The tasks sent after it
      // were never run; they go first, in order, to the next process.
      process->stop();
      if (!run.any_reply.load()) run.note_error(index, e.what(), process->ending());
      process.reset();
      const std::uint64_t died_on = in_flight.empty() ? task_number : in_flight.front().number;
      while (in_flight.size() > 1) {
        held.push_front(in_flight.back().task);
        in_flight.pop_back();
      }
      in_flight.clear();
      bytes_in_flight = 0;
      restarting = false;  // the next process is a fresh one anyway
      if (died_on != 1 || run.any_reply.load()) {
        failed_starts = 0;
      } else if (++failed_starts >= kMaxFailedStarts) {
        print_err(who +
                  " 启动Python进程失败: the worker process ended before answering its first task " +
                  num(kMaxFailedStarts) + " times in a row (" + e.what() + ")\n");
        return;
      }
    } catch (const Cancelled&) {
      break;
    }
  }
  if (process) process->kill();
}

void collector_loop(Run& run) {
  const RunSettings& s = run.settings;
  print_out("🔄 结果收集器启动，等待worker结果...\n");
  const std::uint64_t total_batches = (run.tasks.size() + kBatchSize - 1) / kBatchSize;
  std::uint64_t batch_no = 0, collected = 0, since_restart = 0;
  std::vector<TaskResult> buffer;
  buffer.reserve(kBatchSize);
  std::deque<TaskResult> incoming;

  auto hms = [](std::uint64_t secs) {
    return num(secs / 3600) + "小时" + num(secs / 60 % 60) + "分钟" + num(secs % 60) + "秒";
  };

  while (run.results.take_all(incoming)) {
    for (TaskResult& r : incoming) {
      ++collected;
      buffer.push_back(std::move(r));
      if (buffer.size() < kBatchSize) continue;
      ++batch_no;
      const double elapsed = std::chrono::duration<double>(Clock::now() - s.start).count();
      const double p = total_batches == 0
                           ? 1.0
                           : static_cast<double>(batch_no) / static_cast<double>(total_batches);
      std::uint64_t remaining = 0;
      if (p > 0.0 && p <= 1.0) {
        const double rest = elapsed / p - elapsed;
        if (rest > 0.0) remaining = static_cast<std::uint64_t>(rest);
      }
      print_out("\r💾 第 " + num(batch_no) + "/" + num(total_batches) + " 次备份，存" +
                num(buffer.size()) + "个结果。已用" + hms(static_cast<std::uint64_t>(elapsed)) +
                "，预余" + hms(remaining));
      try {
        append_batch(s.backup_path, buffer, s.factor_count);
      } catch (const std::exception& e) {
        print_err("❌ 第" + num(batch_no) + "次备份失败: " + e.what() + "\n");
      }
      buffer.clear();
      if (++since_restart >= s.restart_interval) {
        run.restart_requested.store(true);
        since_restart = 0;
      }
    }
    incoming.clear();
  }

  if (!buffer.empty()) {
    ++batch_no;
    print_out("💾 保存最终剩余结果: " + num(buffer.size()) + " 个\n");
    try {
      append_batch(s.backup_path, buffer, s.factor_count);
      print_out("✅ 最终备份成功！\n");
    } catch (const std::exception& e) {
      print_err(std::string("❌ 最终备份失败: ") + e.what() + "\n");
    }
  }
  print_out("📊 收集器统计: 总收集" + num(collected) + "个结果，进行了" + num(batch_no) +
            "次备份\n");
}

std::string fault_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown native exception";
  }
}

// Blocks every asynchronous signal in threads started while it lives, so that signals such as
// SIGINT are delivered to the calling (interpreter) thread, which checks for them.
class BlockSignalsForNewThreads {
 public:
  BlockSignalsForNewThreads() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~BlockSignalsForNewThreads() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

}  // namespace

RunOutcome run_tasks(const RunSettings& settings, std::vector<Task> tasks,
                     const std::function<bool()>& interrupted) {
  const std::size_t queued = tasks.size();
  Run run(settings, std::move(tasks));
  std::exception_ptr check_error;  // an exception from `interrupted`, re-thrown after cleanup

  auto cancel = [&] {
    run.cancelled.store(true);
    run.cancel.fire();
  };
  auto poll_interrupt = [&] {
    if (run.cancelled.load()) return;
    try {
      if (interrupted()) cancel();
    } catch (...) {
      check_error = std::current_exception();
      cancel();
    }
  };
  auto wait_done = [&](ThreadSlot& slot) {
    while (true) {
      {
        std::unique_lock lock(run.done_mutex);
        if (run.done_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return slot.done; })) {
          break;
        }
      }
      poll_interrupt();
    }
    if (slot.thread.joinable()) slot.thread.join();
  };

  print_out("🚀 启动 " + num(settings.n_jobs) + " 个worker处理 " + num(queued) + " 个任务\n");
  bool collector_started = false;
  {
    BlockSignalsForNewThreads blocked;
    for (std::size_t i = 0; i < run.workers.size(); ++i) {
      try {
        run.workers[i].thread = std::thread([&run, i] {
          std::optional<std::string> fault;
          try {
            worker_loop(run, i);
          } catch (...) {
            fault = fault_text(std::current_exception());
            run.note_error(i, *fault);
          }
          run.results.sender_done();
          run.mark_done(run.workers[i], std::move(fault));
        });
      } catch (const std::exception& e) {
        run.results.sender_done();
        run.mark_done(run.workers[i], std::string(e.what()));
        run.note_error(i, "cannot start the worker thread", e.what());
      }
    }
    try {
      run.collector.thread = std::thread([&run] {
        std::optional<std::string> fault;
        try {
          collector_loop(run);
        } catch (...) {
          fault = fault_text(std::current_exception());
          run.results.close_receiver();
        }
        run.mark_done(run.collector, std::move(fault));
      });
      collector_started = true;
    } catch (const std::exception& e) {
      run.results.close_receiver();
      run.mark_done(run.collector, std::string(e.what()));
      cancel();
    }
  }

  print_out("⏳ 等待所有worker完成...\n");
  for (std::size_t i = 0; i < run.workers.size(); ++i) {
    wait_done(run.workers[i]);
    if (run.workers[i].fault) {
      print_err("❌ Worker " + num(i) + " 异常: " + *run.workers[i].fault + "\n");
    }
  }
  print_out("⏳ 等待结果收集器完成...\n");
  wait_done(run.collector);
  if (run.collector.fault) {
    print_err("❌ 结果收集器异常: " + *run.collector.fault + "\n");
  } else {
    print_out("✅ 结果收集器已完成\n");
  }

  if (check_error) std::rethrow_exception(check_error);
  if (!collector_started)
    throw RuntimeError("Failed to start the result collector: " + *run.collector.fault);
  if (run.cancelled.load()) return RunOutcome::Interrupted;
  // Not one reply: the workers cannot run at all (an interpreter that cannot be launched, or
  // one without msgpack). Returning would look like a finished run.
  if (queued > 0 && !run.any_reply.load()) {
    throw RuntimeError(
        "No task got a reply from a worker process (interpreter: " + settings.interpreter + "): " +
        (run.first_error.empty() ? std::string("no worker error was recorded") : run.first_error) +
        ". The worker processes need the Python package msgpack; "
        "PYTHON_INTERPRETER names the interpreter to use.");
  }
  return RunOutcome::Completed;
}

}  // namespace lumora::runner
