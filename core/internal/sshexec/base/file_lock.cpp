// The flock(2) wait with its deadline and back-off, and the release.
#include "sshexec/base/file_lock.h"
#include "sshexec/base/file_lock_testing.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>

#include "sshexec/base/securefile.h"
#include "sshexec/base/wait.h"

namespace sshexec {

namespace testhooks {
FlockFn flockFile = [](int fd, int operation) { return ::flock(fd, operation); };
}  // namespace testhooks

namespace {

// Closes `file` after a failed step and returns (step error, close error).
Error failAndClose(Error stepErr, File& file) {
  Error closeErr = file.close();
  return joinErrors({stepErr, closeErr});
}

}  // namespace

ErrorOr<FileLock> lockFile(std::string_view path, Deadline deadline, const Context& ctx) {
  auto opened = openPrivateFile(path, O_RDWR);
  if (!opened) return opened.error();
  File& file = *opened;

  if (deadline == Deadline::max() && ctx.fd() < 0) {
    // No time limit and no end: wait for as long as another holder keeps
    // the lock. A signal only interrupts the wait; it does not end it.
    while (testhooks::flockFile(file.fd(), LOCK_EX) != 0) {
      const int code = errno;
      if (code == EINTR) continue;
      return failAndClose(errorf("flock %s: %w", file.name(), Error::fromErrno(code)), file);
    }
    return FileLock(std::move(file));
  }
  // flock(2) has no timed or cancellable wait: try without blocking and
  // pause a little between tries, never past the deadline, on the context's
  // descriptor, so that its end cuts a pause short. The pauses grow from
  // 2 ms to 50 ms, so a lock held only for one append is picked up quickly
  // while a long holder costs little.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (testhooks::flockFile(file.fd(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(file));
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK && code != EAGAIN) {
      return failAndClose(errorf("flock %s: %w", file.name(), Error::fromErrno(code)), file);
    }
    const auto now = MonoClock::now();
    if (now >= deadline) {
      Error timedOut = Error::withCauses(
          "flock " + file.name() + ": another holder kept the lock past the time limit", {ErrTimeout});
      return failAndClose(timedOut, file);
    }
    auto paused = waitReady(-1, 0, std::min(deadline, deadlineAfter(now, pause)), ctx);
    if (!paused) return failAndClose(errorf("flock %s: %w", file.name(), paused.error()), file);
    // A pause that ran its length ends as timedOut: that is the next try.
    if (paused->end == WaitEnd::canceled) {
      return failAndClose(errorf("flock %s: %w", file.name(), waitError(paused->end, ctx)), file);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (file_.valid()) (void)release();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() {
  // Only reached holding the lock when an exception passed its owner; the
  // failure cannot be reported then, and the close releases the lock anyway.
  if (file_.valid()) (void)release();
}

Error FileLock::release() noexcept {
  if (!file_.valid()) return Error();
  // Unlock explicitly before closing: a descriptor inherited by a child
  // forked meanwhile would otherwise keep the lock alive after our close.
  Error releaseErr;
  if (testhooks::flockFile(file_.fd(), LOCK_UN) != 0) {
    releaseErr = errorf("flock %s: %w", file_.name(), Error::fromErrno(errno));
  }
  Error closeErr = file_.close();
  return joinErrors({releaseErr, closeErr});
}

}  // namespace sshexec
