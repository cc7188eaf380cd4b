// Descriptor and memory sources and sinks.
#include "io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sshexec {

// Retries only when a signal interrupts the read (EINTR); any other failure becomes an error from
// errno, and 0 at end of input comes back as a plain count.
ErrorOr<std::size_t> FdSource::read(char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::fromErrno(errno);
  }
}

// A partial write is returned as its count, so the caller must send the rest.
ErrorOr<std::size_t> FdSink::write(std::string_view data) {
  while (true) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::fromErrno(errno);
  }
}

ErrorOr<std::size_t> StringSource::read(char* buf, std::size_t size) {
  // pos_ never passes data_'s end, so once everything is read this is 0, which reports end of
  // input.
  const std::size_t n = std::min(size, data_.size() - pos_);
  if (n) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace sshexec
