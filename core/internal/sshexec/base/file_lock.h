// The cross-process lock: an exclusive flock(2) on a private lock file, taken
// with a deadline and a context and held by a move-only value until it is
// released, the unlock and the close both reported.
#pragma once

#include <string_view>
#include <utility>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/unique_fd.h"

namespace sshexec {

class FileLock;

// Opens `path` with openPrivateFile (read-write; missing directories made
// 0700, a new file 0600, the file set to 0600) and takes the exclusive
// flock(2) on it, waiting until `deadline` at most (Deadline::max(): without
// a time limit) and until `ctx` ends. A wait that reaches the deadline fails
// with "flock <path>: another holder kept the lock past the time limit" and
// ErrTimeout among its causes, one that `ctx` ends with "flock <path>: " and
// the context's error. A free lock is taken whatever the deadline and the
// context. Without a deadline and a context that can end, a signal only
// interrupts the wait. On failure nothing stays open.
ErrorOr<FileLock> lockFile(std::string_view path, Deadline deadline = Deadline::max(),
                           const Context& ctx = Context::background());

// A held lock. Releasing it unlocks, then closes the lock file whether or not
// the unlock failed. Move-only. A default-made or already released FileLock
// is a no-op that returns success. If one is destroyed still holding the
// lock (an exception passed), it releases silently: closing the descriptor
// drops the lock in any case.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The joined error of the unlock, then the close; success when both
  // succeed or when there was nothing to release.
  [[nodiscard]] Error release() noexcept;

 private:
  friend ErrorOr<FileLock> lockFile(std::string_view path, Deadline deadline, const Context& ctx);
  explicit FileLock(File lockFile) : file_(std::move(lockFile)) {}

  File file_;
};

}  // namespace sshexec
