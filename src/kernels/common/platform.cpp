#include "kernels/common/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif
#if defined(__APPLE__)
#include <crt_externs.h>
#else
extern char** environ;
#endif

namespace lumora::platform {

bool portable_paths_forced() {
  static const bool forced = [] {
    const char* value = std::getenv("_LUMORA_PORTABLE_PATHS");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return forced;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
// AVX2 as the processor reports it through CPUID, and the operating system's consent to save the
// 256-bit registers (OSXSAVE, then XCR0's SSE and AVX state bits). Asked directly rather than
// through __builtin_cpu_supports, whose runtime support not every toolchain's runtime library
// fills in (the wheels' static runtime reports no features at all).
bool processor_has_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax < 7) return false;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & (1u << 5)) != 0;
}
}  // namespace
#endif

bool use_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool use = !portable_paths_forced() && processor_has_avx2();
  return use;
#else
  return false;
#endif
}

bool use_pidfd() {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return !portable_paths_forced();
#else
  return false;
#endif
}

int make_pipe(int fds[2], bool nonblocking) {
#if defined(__linux__)
  if (!portable_paths_forced()) return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#endif
  // Without pipe2 the flags are set right after creation (not atomically with it).
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    const int fd_flags = ::fcntl(fds[i], F_GETFD);
    int ok = fd_flags >= 0 && ::fcntl(fds[i], F_SETFD, fd_flags | FD_CLOEXEC) == 0;
    if (ok && nonblocking) {
      const int fl_flags = ::fcntl(fds[i], F_GETFL);
      ok = fl_flags >= 0 && ::fcntl(fds[i], F_SETFL, fl_flags | O_NONBLOCK) == 0;
    }
    if (!ok) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

char** environment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

int sync_data(int fd) {
#if defined(__APPLE__)
  return ::fsync(fd);
#else
  return ::fdatasync(fd);
#endif
}

}  // namespace lumora::platform
