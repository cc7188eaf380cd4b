// Byte sources and sinks: the abstract reader and writer that the request
// frame, the recorder and the capture buffers speak, with descriptor- and
// memory-backed implementations, a buffered writer over any sink, and a
// bounded read that fills a buffer up to its end. A sink reports how many
// bytes it took; a count below the offered length without an error is a
// short write, which callers detect themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"

namespace sshexec {

// A sink or descriptor took fewer bytes than offered without reporting why
// (or, for a stream writer's destination, a count other than the one
// offered). Every writer in the helper reports this one value, wrapped or
// not, so errorIs recognises a short write wherever it arose.
inline const Error ErrShortWrite = Error::make("short write");
// A sink claimed to have taken more bytes than it was offered.
inline const Error ErrInvalidWrite = Error::make("invalid write result");

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buf`; 0 with no error means end of input.
  virtual ErrorOr<std::size_t> read(char* buf, std::size_t size) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Offers `data`; returns how many bytes were taken. A sink takes all of
  // it unless it cannot take more; fewer bytes without an error mean it has
  // stopped taking bytes (callers report a short write).
  virtual ErrorOr<std::size_t> write(std::string_view data) = 0;
};

// Content handed out piece by piece on demand, for content whose final form
// is much larger than what it is made from and need never be held whole.
class ByteProducer {
 public:
  virtual ~ByteProducer() = default;
  // True when the content has no bytes.
  virtual bool empty() const = 0;
  // Calls `piece` with the content in order, as non-empty views that are
  // valid only during their call.
  virtual void produce(const std::function<void(std::string_view)>& piece) const = 0;
};

// A source over a descriptor it does not own; retries EINTR and, on a
// non-blocking descriptor, waits for input on EAGAIN. With a context that
// can end, every read first waits for input or the context's end, and a read
// cut short by the end fails with the context's error.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, Context ctx = Context::background()) : fd_(fd), ctx_(std::move(ctx)) {}
  ErrorOr<std::size_t> read(char* buf, std::size_t size) override;

 private:
  int fd_;
  Context ctx_;
};

// A sink over a descriptor it does not own. A call takes the whole of the
// data unless the descriptor stops taking bytes for good: partial writes are
// continued and, on a non-blocking descriptor, EAGAIN waits (without a time
// bound) until poll(2) reports room. It returns the descriptor's error when
// the reader is gone or the descriptor fails, and a short count when
// write(2) takes nothing without an error.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ErrorOr<std::size_t> write(std::string_view data) override;

 private:
  int fd_;
};

// A source over bytes held elsewhere (tests, fuzzing).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  explicit StringSource(const char* data) : data_(data) {}
  explicit StringSource(std::string&&) = delete;  // would dangle
  ErrorOr<std::size_t> read(char* buf, std::size_t size) override;
  std::size_t consumed() const noexcept { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A growing in-memory sink; never fails. Not thread-safe.
class StringSink final : public ByteSink {
 public:
  ErrorOr<std::size_t> write(std::string_view data) override {
    bytes.append(data);
    return data.size();
  }
  std::string bytes;
};

// ---- Bounded reads ----

// What readAtMost read: the first `size` bytes of the buffer, and the
// source's error when a read failed. The bytes read before a failure are
// counted too, so that the caller can wipe every byte written.
struct BoundedRead {
  std::size_t size = 0;
  Error err;
};

// Reads from `r` until `buf` is full, the input ends or a read fails. The
// source is never asked for more than the room left, so a caller that refuses
// input longer than a limit passes room for the limit plus one byte: a full
// buffer then means "too long", and the source was read one byte past the
// limit and no further.
[[nodiscard]] BoundedRead readAtMost(ByteSource& r, std::span<char> buf);

// ---- Buffered writing ----

// A writer with a fixed buffer of `capacity` bytes over a sink. Writes larger
// than the free space fill the buffer and flush it; a large write into an
// empty buffer goes to the sink directly. The first failure of the sink is
// sticky: every later write and flush returns it and touches nothing. The
// buffer is wiped when the writer goes, since what passed through it may be
// secret. Not thread-safe; its owner serialises it.
class BufferedWriter {
 public:
  BufferedWriter(std::shared_ptr<ByteSink> sink, std::size_t capacity);
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  [[nodiscard]] Error write(std::string_view data);
  [[nodiscard]] Error flush();

 private:
  std::shared_ptr<ByteSink> sink_;
  const std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  Error err_;
};

}  // namespace sshexec
