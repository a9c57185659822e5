// Worker processes: interpreter choice, the per-run script directory, and the child process with
// its pipes. Pipes are non-blocking on the host side and every wait also watches the run's
// cancel signal, so a cancelled run never stays blocked on a busy or stuck child.
#include "kernels/runner/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "kernels/common/errors.hpp"
#include "kernels/common/platform.hpp"
#include "kernels/runner/backup_file.hpp"
#include "kernels/runner/msgpack_frames.hpp"

namespace lumora::runner {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// The variable's value when it is set and well-formed UTF-8 (no overlong forms, no encoded
// surrogates).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
  struct stat st;
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// True when `name` is an executable file in one of the PATH directories (what `which` reports).
bool on_search_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or the run is cancelled (then throws Cancelled).
void wait_ready(int fd, short events, const CancelSignal& cancel) {
  pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WorkerIoError("poll failed: " + system_text(errno));
    }
    if (fds[1].revents != 0) throw Cancelled();
    if (fds[0].revents != 0) return;
  }
}

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

std::string choose_interpreter(const std::string& calling_interpreter) {
  if (auto v = env_text("PYTHON_INTERPRETER"); v && path_exists(*v)) return *v;
  for (const char* prefix_var : {"CONDA_PREFIX", "VIRTUAL_ENV"}) {
    if (auto v = env_text(prefix_var)) {
      std::string candidate = *v + "/bin/python";
      if (path_exists(candidate)) return candidate;
    }
  }
  // A notebook kernel or an IDE may run a virtual environment's interpreter without activating
  // it: then none of the variables is set, and "python3" on the search path is another
  // interpreter, without the caller's packages.
  if (is_file(calling_interpreter)) return calling_interpreter;
  if (on_search_path("python3")) return "python3";
  return "python";
}

// --- ScriptDirectory ---------------------------------------------------------------------------

ScriptDirectory::ScriptDirectory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "lumora-workers-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw OSError("Failed to create the worker script directory: " + system_text(errno));
  }
  path_ = pattern;
}

ScriptDirectory::~ScriptDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScriptDirectory::script_path(std::size_t index) const {
  return path_ + "/persistent_worker_" + std::to_string(index) + ".py";
}

// --- CancelSignal ------------------------------------------------------------------------------

CancelSignal::CancelSignal() {
  int fds[2];
  if (platform::make_pipe(fds, true) != 0) {
    throw OSError("Failed to create a pipe: " + system_text(errno));
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

CancelSignal::~CancelSignal() {
  close_fd(read_fd_);
  close_fd(write_fd_);
}

void CancelSignal::fire() {
  // One byte that nobody reads: the read end stays readable, waking every present and future
  // poll on it.
  if (!fired()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(write_fd_, &byte, 1);
  }
}

bool CancelSignal::fired() const {
  pollfd p{read_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// --- WorkerProcess -----------------------------------------------------------------------------

WorkerProcess::WorkerProcess(const std::string& script_path, std::string_view script_text,
                             const std::string& interpreter, const CancelSignal& cancel)
    : script_path_(script_path), cancel_(cancel) {
  {
    const int fd =
        ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw ScriptWriteError(system_text(errno));
    std::size_t done = 0;
    while (done < script_text.size()) {
      const ssize_t n = ::write(fd, script_text.data() + done, script_text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        throw ScriptWriteError(system_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw ScriptWriteError(system_text(errno));
  }

  // Close-on-exec pipe ends, so no other child (another worker included) inherits them and a
  // worker always sees the end of its input when its own host end closes.
  int in_pipe[2], out_pipe[2];
  if (platform::make_pipe(in_pipe, false) != 0) throw LaunchError(system_text(errno));
  if (platform::make_pipe(out_pipe, false) != 0) {
    const int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw LaunchError(system_text(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The runner's threads block signals; the child starts with none blocked.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string program = interpreter;
  std::string argument = script_path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, platform::environment());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw LaunchError(system_text(rc));
  }
  pid_ = pid;
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  set_nonblocking(to_child_);
  set_nonblocking(from_child_);
}

WorkerProcess::~WorkerProcess() {
  if (pid_ >= 0) kill();
}

void WorkerProcess::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(to_child_, POLLOUT, cancel_);
      continue;
    }
    throw WorkerIoError("failed to write to the worker process: " + system_text(errno));
  }
}

void WorkerProcess::fill_buffer(bool expect_wait) {
  if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kReadChunk);
  if (buffer_begin_ == buffer_end_) buffer_begin_ = buffer_end_ = 0;
  // Right after a task is sent its reply cannot be there yet: wait first instead of trying a
  // read that would fail. With several tasks in flight the next reply is often there already.
  if (expect_wait) wait_ready(from_child_, POLLIN, cancel_);
  while (true) {
    const ssize_t got = ::read(from_child_, buffer_.get() + buffer_end_, kReadChunk - buffer_end_);
    if (got > 0) {
      buffer_end_ += static_cast<std::size_t>(got);
      return;
    }
    if (got == 0) throw WorkerIoError("the worker process closed its output");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(from_child_, POLLIN, cancel_);
      continue;
    }
    throw WorkerIoError("failed to read from the worker process: " + system_text(errno));
  }
}

void WorkerProcess::read_exact(unsigned char* out, std::size_t n) {
  while (n > 0) {
    if (buffer_begin_ < buffer_end_) {
      const std::size_t take = std::min(n, buffer_end_ - buffer_begin_);
      std::memcpy(out, buffer_.get() + buffer_begin_, take);
      buffer_begin_ += take;
      out += take;
      n -= take;
      continue;
    }
    if (n < kReadChunk) {
      fill_buffer(false);
      continue;
    }
    // A long remainder goes straight to the destination.
    const ssize_t got = ::read(from_child_, out, n);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) throw WorkerIoError("the worker process closed its output");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(from_child_, POLLIN, cancel_);
      continue;
    }
    throw WorkerIoError("failed to read from the worker process: " + system_text(errno));
  }
}

TaskResult WorkerProcess::exchange(std::string_view task_frame) {
  send(task_frame);
  return receive(true);
}

void WorkerProcess::send(std::string_view task_frame) {
  if (pid_ < 0) throw WorkerIoError("the worker process is not running");
  write_all(task_frame);
}

bool WorkerProcess::try_send(std::string_view task_frames) {
  if (pid_ < 0 || task_frames.size() > kMaxQueuedFrame) return false;
  while (true) {
    const ssize_t n = ::write(to_child_, task_frames.data(), task_frames.size());
    if (n >= 0) {
      // At most PIPE_BUF bytes are written atomically: a short count cannot happen on a pipe.
      if (static_cast<std::size_t>(n) == task_frames.size()) return true;
      throw WorkerIoError("short write to the worker process");
    }
    if (errno == EINTR) continue;
    return false;  // EAGAIN: the pipe is full; EPIPE and the like: the process is gone
  }
}

bool WorkerProcess::reply_buffered() const {
  const std::size_t have = buffer_end_ - buffer_begin_;
  if (have < 4) return false;
  const unsigned char* head = buffer_.get() + buffer_begin_;
  const std::uint32_t length =
      static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
      (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  return have - 4 >= length;
}

TaskResult WorkerProcess::receive(bool expect_wait) {
  if (pid_ < 0) throw WorkerIoError("the worker process is not running");
  if (buffer_begin_ == buffer_end_) fill_buffer(expect_wait);
  unsigned char head[4];
  read_exact(head, 4);
  const std::uint32_t length =
      static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
      (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  if (length > kMaxReplyBytes) {
    throw WorkerIoError("reply length " + std::to_string(length) + " is not plausible");
  }
  // A reply that arrived whole (the usual case) is decoded where it lies.
  if (buffer_end_ - buffer_begin_ >= length) {
    const unsigned char* body = buffer_.get() + buffer_begin_;
    buffer_begin_ += length;
    return decode_reply(body, length);
  }
  // Otherwise what is buffered moves to the front and the reply is completed there, or in a
  // buffer of its own when it is longer than the read buffer.
  if (length <= kReadChunk) {
    const std::size_t have = buffer_end_ - buffer_begin_;
    std::memmove(buffer_.get(), buffer_.get() + buffer_begin_, have);
    buffer_begin_ = 0;
    buffer_end_ = have;
    while (buffer_end_ < length) fill_buffer(false);
    buffer_begin_ = length;
    return decode_reply(buffer_.get(), length);
  }
  std::vector<unsigned char> body;
  try {
    body.resize(length);
  } catch (const std::bad_alloc&) {
    throw WorkerIoError("reply length " + std::to_string(length) + " cannot be allocated");
  }
  read_exact(body.data(), length);
  return decode_reply(body.data(), body.size());
}

void WorkerProcess::close_pipes() {
  close_fd(to_child_);
  close_fd(from_child_);
  buffer_begin_ = buffer_end_ = 0;
}

void WorkerProcess::reap(bool graceful) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  auto pause = std::chrono::microseconds(200);
  bool killed = false;
  ending_.clear();
  // A descriptor that becomes readable when the process exits (Linux 5.3 and later); without it
  // the exit is polled for with growing pauses.
  int exit_fd = -1;
#ifdef SYS_pidfd_open
  if (graceful && platform::use_pidfd()) {
    exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
#endif
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, killed ? 0 : WNOHANG);
    if (r == pid_) {
      if (WIFEXITED(status)) {
        ending_ = "exit status " + std::to_string(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        ending_ = "signal " + std::to_string(WTERMSIG(status));
      }
      break;
    }
    if (r < 0 && errno == ECHILD) break;  // reaped by someone else
    if (r < 0 && errno == EINTR) continue;
    if (!killed && (!graceful || cancel_.fired() || std::chrono::steady_clock::now() > deadline)) {
      ::kill(pid_, SIGKILL);
      killed = true;
      continue;
    }
    if (!killed) {
      if (exit_fd >= 0) {
        // Woken the moment the process exits, or the run is cancelled.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{exit_fd, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } else {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
      }
    }
  }
  if (exit_fd >= 0) ::close(exit_fd);
  pid_ = -1;
  ::unlink(script_path_.c_str());
}

void WorkerProcess::stop() {
  if (pid_ < 0) return;
  if (to_child_ >= 0) {
    // The empty frame asks the worker to finish; a failure here only means it is gone already.
    const char zeros[4] = {0, 0, 0, 0};
    [[maybe_unused]] ssize_t ignored = ::write(to_child_, zeros, 4);
  }
  // Closing both ends also frees a worker that is blocked writing to a reply nobody reads.
  close_pipes();
  reap(true);
}

void WorkerProcess::kill() {
  if (pid_ < 0) return;
  close_pipes();
  reap(false);
}

}  // namespace lumora::runner
