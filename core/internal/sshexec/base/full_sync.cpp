// The flush to stable storage, for each system the helper runs on, side by
// side. Only the branch of the system at hand is compiled: the macOS branch
// (F_FULLFSYNC) cannot be built on Linux and is checked only where it is
// built.
#include "sshexec/base/full_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace sshexec {

namespace {

int fsyncRepeatedOnSignal(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

#ifdef F_FULLFSYNC

// macOS: fsync hands the data to the drive, which may keep it in its cache
// past a power loss; F_FULLFSYNC also empties that cache. A file system that
// does not support the request (some network and FUSE ones) answers ENOTSUP,
// EOPNOTSUPP or EINVAL, and fsync, the best it offers, serves instead. Any
// other failure is the flush's failure.
int syncToStableStorage(int fd) {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) != -1) return 0;
    if (errno == EINTR) continue;
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL) return -1;
    break;
  }
  return fsyncRepeatedOnSignal(fd);
}

#else

// Linux: fsync returns only once the device reports the data durable (the
// kernel sends the drive a cache flush where the drive has a volatile cache).
int syncToStableStorage(int fd) { return fsyncRepeatedOnSignal(fd); }

#endif

}  // namespace sshexec
