// Worker processes of the task runner: the choice of interpreter, the private directory that holds
// the worker scripts of one run, and one child Python process driven over its standard input and
// output with length-prefixed MessagePack frames.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/runner/task_result.hpp"

namespace lumora::runner {

// Replies longer than this cannot be genuine (a result is a few numbers); a length prefix this
// large means the stream is corrupt, and the process is treated as failed.
inline constexpr std::uint32_t kMaxReplyBytes = 1u << 30;

// Frames up to this size are written to a pipe in one piece (POSIX PIPE_BUF): a non-blocking
// write takes all of it or none.
inline constexpr std::size_t kMaxQueuedFrame = 4096;

// The interpreter for the worker processes: PYTHON_INTERPRETER when it names an existing path,
// else $CONDA_PREFIX/bin/python, else $VIRTUAL_ENV/bin/python (when they exist), else
// `calling_interpreter` (the caller's own interpreter) when it names an existing file, else
// "python3" or "python" when found on the executable search path, else "python".
std::string choose_interpreter(const std::string& calling_interpreter);

// Failures of starting a worker process, carrying the system's error text.
class ScriptWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The process died, a pipe broke, or the reply length is unusable.
class WorkerIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The run was cancelled while the exchange waited.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// A directory only this user can enter (mode 0700), created under the system temporary
// directory for one run. The scripts live here so that nobody else can replace them between
// writing and launching. Removes whatever is left in it, and itself, when destroyed.
class ScriptDirectory {
 public:
  // Throws lumora::OSError with the system's text when the directory cannot be created.
  ScriptDirectory();
  ~ScriptDirectory();
  ScriptDirectory(const ScriptDirectory&) = delete;
  ScriptDirectory& operator=(const ScriptDirectory&) = delete;

  const std::string& path() const { return path_; }
  // ".../persistent_worker_{index}.py"
  std::string script_path(std::size_t index) const;

 private:
  std::string path_;
};

// A one-shot signal that wakes every exchange blocked on a worker's pipes.
class CancelSignal {
 public:
  CancelSignal();  // throws lumora::OSError when the pipe cannot be made
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void fire();
  bool fired() const;
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// One running worker process with pipes to its standard input and output. Its standard error is
// the host's, so its diagnostic lines are seen and it never blocks on them.
class WorkerProcess {
 public:
  // Writes `script_text` to `script_path` (created or truncated) and launches
  // `interpreter script_path`, searching the executable path when `interpreter` has no slash.
  // Throws ScriptWriteError or LaunchError.
  WorkerProcess(const std::string& script_path, std::string_view script_text,
                const std::string& interpreter, const CancelSignal& cancel);
  ~WorkerProcess();  // kills the process if it is still running
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Sends one task frame and returns the decoded reply. Throws WorkerIoError, DecodeError (see
  // msgpack_frames.hpp) or Cancelled.
  TaskResult exchange(std::string_view task_frame);

  // Sends one task frame, waiting while the pipe is full. Only safe while no reply is owed: the
  // process then reads its input and never blocks on its output. Throws WorkerIoError or
  // Cancelled.
  void send(std::string_view task_frame);
  // Sends more frames while earlier ones are still unanswered, without ever waiting: up to
  // kMaxQueuedFrame bytes of frames go into the pipe whole or not at all. False when they did
  // not go (the pipe is full, or the process has closed its input: its replies still tell what
  // it did). Never blocks, so the host cannot stall writing while the process stalls writing a
  // reply nobody reads.
  bool try_send(std::string_view task_frames);
  // Reads and decodes the next reply; `expect_wait` when its task has only just been sent, so
  // that it is not there yet. Throws WorkerIoError, DecodeError or Cancelled.
  TaskResult receive(bool expect_wait);
  // True when a complete reply is already buffered, so receive() does not wait.
  bool reply_buffered() const;

  // Sends the empty frame, closes the pipes and waits for the process to exit (killing it if it
  // has not exited after a grace period, or at once when the run is cancelled), then deletes
  // the script file.
  void stop();
  // Kills the process at once, reaps it and deletes the script file.
  void kill();

  // How the last stopped process ended ("exit status 1", "signal 9"), empty when unknown.
  const std::string& ending() const { return ending_; }

  pid_t pid() const { return pid_; }

 private:
  void write_all(std::string_view bytes);
  // Reads what the child has sent into the free end of the read buffer (waiting for it first
  // when `expect_wait`); at least one byte.
  void fill_buffer(bool expect_wait);
  void read_exact(unsigned char* out, std::size_t n);
  void close_pipes();
  void reap(bool graceful);

  std::string script_path_;
  const CancelSignal& cancel_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  // Bytes read from the child; [buffer_begin_, buffer_end_) are not consumed yet. Allocated
  // once, at the first read, and never cleared.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
  std::string ending_;
};

}  // namespace lumora::runner
