// Closing and writing owned descriptors.
#include "sshexec/base/unique_fd.h"

#include <cerrno>
#include <unistd.h>

#include "sshexec/base/io.h"

namespace sshexec {

// The old number is swapped out before it is closed, so the object never holds a closed
// descriptor; a close failure is dropped.
void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

Error UniqueFd::close() noexcept {
  const int old = std::exchange(fd_, -1);
  // An empty UniqueFd reports EBADF without calling close(2).
  if (old < 0) return Error::fromErrno(EBADF);
  if (::close(old) != 0) return Error::fromErrno(errno);
  return Error();
}

Error File::close() noexcept {
  // Checked first, so a second close never reaches close(2).
  if (!fd_.valid()) return errorf("close %s: %w", name_, Error::make("file already closed"));
  Error err = fd_.close();
  if (err) return errorf("close %s: %w", name_, err);
  return Error();
}

Error File::writeAll(std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write %s: %w", name_, Error::fromErrno(errno));
    }
    // A write that takes nothing and reports nothing would loop forever.
    if (n == 0) return errorf("write %s: %w", name_, ErrShortWrite);
    // A partial write leaves the rest for the next round: 10 bytes with n == 4 retry the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

}  // namespace sshexec
