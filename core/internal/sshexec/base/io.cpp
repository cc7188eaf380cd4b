// Descriptor and memory sources and sinks, and the buffered writer.
#include "sshexec/base/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <span>
#include <utility>

#include "sshexec/base/secret.h"
#include "sshexec/base/wait.h"

namespace sshexec {

namespace {

// Waits, without a time bound, until poll(2) reports `events` or trouble
// (an error or hang-up) on `fd`, or `ctx` ends (its error). Returns whether
// it was `events`.
ErrorOr<bool> waitFor(int fd, short events, const Context& ctx = Context::background()) {
  auto waited = waitReady(fd, events, Deadline::max(), ctx);
  if (!waited) return waited.error();
  if (waited->end != WaitEnd::ready) return waitError(waited->end, ctx);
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

// ---- Buffered writing ----

BufferedWriter::BufferedWriter(std::shared_ptr<ByteSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), buf_(new char[capacity]) {}

BufferedWriter::~BufferedWriter() {
  // The buffer held what was written; leave none of it in freed memory.
  zero(std::span<char>(buf_.get(), capacity_));
}

Error BufferedWriter::flush() {
  if (err_) return err_;
  if (used_ == 0) return Error();
  auto written = sink_->write(std::string_view(buf_.get(), used_));
  // A failed write took nothing.
  const std::size_t taken = written ? *written : 0;
  Error err = written.error();
  if (!err && taken > used_) err = ErrInvalidWrite;
  if (!err && taken < used_) err = ErrShortWrite;
  if (err) {
    // Keep what the sink did not take, for the record; the error is sticky
    // anyway, so it is never offered again.
    if (taken > 0 && taken < used_) {
      std::memmove(buf_.get(), buf_.get() + taken, used_ - taken);
      used_ -= taken;
    }
    err_ = err;
    return err;
  }
  used_ = 0;
  return Error();
}

Error BufferedWriter::write(std::string_view data) {
  while (data.size() > capacity_ - used_ && !err_) {
    std::size_t done;
    if (used_ == 0) {
      // Large write into an empty buffer: hand it on without a copy.
      auto written = sink_->write(data);
      // A failed write took nothing.
      const std::size_t taken = written ? *written : 0;
      Error err = written.error();
      if (!err && taken > data.size()) err = ErrInvalidWrite;
      // A sink that makes no progress and gives no reason would loop here
      // forever.
      if (!err && taken == 0) err = ErrShortWrite;
      if (err) err_ = err;
      done = std::min(taken, data.size());
    } else {
      done = capacity_ - used_;
      std::memcpy(buf_.get() + used_, data.data(), done);
      used_ += done;
      (void)flush();  // a failure is now sticky in err_
    }
    data.remove_prefix(done);
  }
  if (err_) return err_;
  if (!data.empty()) {
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
  }
  return Error();
}

}  // namespace sshexec
