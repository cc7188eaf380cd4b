// Descriptor and memory sources and sinks.
#include "sshexec/base/io.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "sshexec/base/wait.h"

namespace sshexec {

namespace {

// Waits, without a time bound, until poll(2) reports `events` or trouble
// (an error or hang-up) on `fd`, or `ctx` ends (its error). Returns whether
// it was `events`.
ErrorOr<bool> waitFor(int fd, short events, const Context& ctx = Context::background()) {
  auto waited = waitReady(fd, events, Deadline::max(), ctx);
  if (!waited) return waited.error();
  if (waited->end == WaitEnd::canceled) return ctx.err();
  if (waited->revents & POLLNVAL) return Error::fromErrno(EBADF);
  return (waited->revents & events) != 0;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// On a non-blocking descriptor, EAGAIN means the writer has not sent more
// yet: wait for it (without a time bound, as a blocking read would) instead
// of failing the request. With a context that can end, the wait comes first:
// a blocking read on a pipe whose writer never closes it would outlast the
// context (no signal interrupts it: the helper blocks the ones that end it).
ErrorOr<std::size_t> FdSource::read(char* buf, std::size_t size) {
  bool troubled = false;  // the last wait reported trouble, not input
  if (ctx_.fd() >= 0) {
    auto ready = waitFor(fd_, POLLIN, ctx_);
    if (!ready) return ready.error();
    troubled = !*ready;
  }
  while (true) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    // After a wait that reported trouble, a read that would still block is
    // reported rather than waited for again (no spinning).
    if (!wouldBlock(err) || troubled) return Error::fromErrno(err);
    auto ready = waitFor(fd_, POLLIN, ctx_);
    if (!ready) return ready.error();
    troubled = !*ready;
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
// the error (what went out before is lost with the reader), or when
// write(2) takes nothing without an error, which is returned as a short
// count.
ErrorOr<std::size_t> FdSink::write(std::string_view data) {
  std::size_t done = 0;
  bool troubled = false;  // the last wait reported trouble, not room
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      troubled = false;
      continue;
    }
    if (n == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // After a wait that reported trouble, a write that would still block is
    // reported rather than waited for again (no spinning).
    if (!wouldBlock(err) || troubled) return Error::fromErrno(err);
    auto ready = waitFor(fd_, POLLOUT);
    if (!ready) return ready.error();
    troubled = !*ready;
  }
  return done;
}

ErrorOr<std::size_t> StringSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, data_.size() - pos_);
  if (n) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- Bounded reads ----

BoundedRead readAtMost(ByteSource& r, std::span<char> buf) {
  BoundedRead got;
  while (got.size < buf.size()) {
    auto n = r.read(buf.data() + got.size, buf.size() - got.size);
    if (!n) {
      got.err = n.error();
      break;
    }
    if (*n == 0) break;
    got.size += *n;
  }
  return got;
}

}  // namespace sshexec
