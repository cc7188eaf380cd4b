// Owned file descriptors: UniqueFd (a bare descriptor) and File (a
// descriptor with the name its errors carry). Move-only; the destructor is a
// safety net that ignores close failures, so close explicitly wherever the
// result matters (an append, a recording, a lock).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "sshexec/base/errors.h"

namespace sshexec {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing; the caller now owns the number.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;

  // Closes the descriptor and reports the system's error. The descriptor is
  // released whatever close(2) returns: retrying after EINTR could close a
  // number another thread has just been given.
  Error close() noexcept;

 private:
  int fd_ = -1;
};

// An open file with a name: the name appears in the errors of its own
// operations ("close kx-agent: bad file descriptor").
class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  int fd() const noexcept { return fd_.get(); }
  bool valid() const noexcept { return fd_.valid(); }
  const std::string& name() const noexcept { return name_; }

  // "close <name>: <system error>" wrapping the system error. Closing a
  // File that is already closed reports "close <name>: file already closed"
  // and touches no descriptor.
  Error close() noexcept;

  // Writes all of `data`, retrying short writes and EINTR. Errors read
  // "write <name>: <system error>".
  Error writeAll(std::string_view data) noexcept;

  [[nodiscard]] int release() noexcept { return fd_.release(); }

 private:
  UniqueFd fd_;
  std::string name_;
};

}  // namespace sshexec
