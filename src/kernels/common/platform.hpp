// Choices between a platform-specific fast path and its portable equivalent, made once per
// process. Every fast path here has a portable fallback that gives the same results:
//
// - AVX2 builds of vector loops (x86-64 only, chosen when the processor has AVX2), else the
//   baseline build (SSE2 on x86-64, plain loops elsewhere);
// - pidfd_open to wait for a worker process's exit (Linux 5.3 and later), else polling waitpid;
// - pipe2 for close-on-exec pipes (Linux), else pipe followed by fcntl;
// - fdatasync to flush a file's data, else fsync (macOS has no fdatasync).
//
// Setting the environment variable _LUMORA_PORTABLE_PATHS to 1 before the first use forces every
// fallback on a machine that has the fast paths, so that the fallbacks are tested on Linux. The
// variable is private to the test suite and not part of the public interface.
#pragma once

namespace lumora::platform {

// True when _LUMORA_PORTABLE_PATHS=1 was set at first use.
bool portable_paths_forced();

// True when the AVX2 builds of the vector loops run: an x86-64 processor (and operating system)
// with AVX2, and the fallbacks not forced.
bool use_avx2();

// True when the task runner waits for a worker's exit through a pidfd.
bool use_pidfd();

// A pipe whose two ends are close-on-exec (and non-blocking when asked). Returns 0, or -1 with
// errno set, like pipe2.
int make_pipe(int fds[2], bool nonblocking);

// The process's environment, for spawning children (macOS offers no `environ` to a shared
// library, only _NSGetEnviron()).
char** environment();

// Flushes a file's data to the device (fdatasync; fsync where there is no fdatasync). Returns 0,
// or -1 with errno set.
int sync_data(int fd);

}  // namespace lumora::platform
