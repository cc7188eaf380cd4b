// Descriptor and memory sources and sinks.
#include "io.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace sshexec {

// On a non-blocking descriptor, EAGAIN means the writer has not sent more
// yet: wait for it (without a time bound, as a blocking read would) instead
// of failing the request.
ErrorOr<std::size_t> FdSource::read(char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return {static_cast<std::size_t>(n), Error()};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return {0, Error::fromErrno(err)};
    pollfd p{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return {0, Error::fromErrno(errno)};
    if (p.revents & POLLNVAL) return {0, Error::fromErrno(EBADF)};
    // Readable, hung up or failed: the next read tells which.
  }
}

// The whole of `data` goes out unless the descriptor stops taking bytes for
// good. write(2) may take only part (a pipe or socket with less room, a
// signal) or, on a non-blocking descriptor, nothing with EAGAIN: both mean
// "not yet", so the rest is offered again, after poll(2) has reported room.
// The wait has no time bound, just as a blocking descriptor's write has
// none: a reader that is slow (or suspended) still gets the whole line. The
// sink has stopped for good when the reader is gone (EPIPE; the process
// ignores SIGPIPE) or the descriptor fails otherwise, which is returned as
// the error together with the count taken so far, or when write(2) takes
// nothing without an error, which is returned as a short count.
ErrorOr<std::size_t> FdSink::write(std::string_view data) {
  std::size_t done = 0;
  bool polledTrouble = false;  // poll reported an error or hang-up, not room
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      polledTrouble = false;
      continue;
    }
    if (n == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // After poll reported trouble, a write that still would block is not
    // going to get anywhere: report it rather than poll again and spin.
    if ((err != EAGAIN && err != EWOULDBLOCK) || polledTrouble) return {done, Error::fromErrno(err)};
    pollfd p{fd_, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return {done, Error::fromErrno(errno)};
    if (p.revents & POLLNVAL) return {done, Error::fromErrno(EBADF)};
    polledTrouble = (p.revents & POLLOUT) == 0;
  }
  return {done, Error()};
}

ErrorOr<std::size_t> StringSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, data_.size() - pos_);
  if (n) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

}  // namespace sshexec
