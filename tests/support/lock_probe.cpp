// The lock seen from another process.
#include "support/lock_probe.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/child_processes.h"

namespace kxtest {

// LOCK_NB makes the probe answer at once rather than wait. The child never closes fd, so a lock it
// took ends when that process exits. EWOULDBLOCK alone reads as "held".
std::string lockStateSeenByAnotherProcess(const std::string& lockPath) {
  auto out = runChildren(1, 0, [&](int, ChildGates&) -> std::string {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "open failed";
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return "free";
    return errno == EWOULDBLOCK ? "held" : "flock failed";
  });
  return out.at(0).output;
}

}  // namespace kxtest
