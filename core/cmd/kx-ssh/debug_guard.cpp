// Core file limit and tracing guard. The macOS branch cannot be built on
// these Linux machines and is untested.
#include "debug_guard.h"

#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

namespace kxssh {

void forbidCoreFilesAndTracing() noexcept {
  const rlimit noCore{0, 0};
  [[maybe_unused]] const int limited = setrlimit(RLIMIT_CORE, &noCore);
#if defined(__linux__)
  // Non-dumpable: no core file whatever the limit, and ptrace attach and
  // /proc/<pid>/mem reads need CAP_SYS_PTRACE.
  [[maybe_unused]] const int undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__APPLE__)
  [[maybe_unused]] const int denied = ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
#endif
}

}  // namespace kxssh
