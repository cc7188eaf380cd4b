// Output capture of one command: the output budget two streams share
// (`outputCap`), the in-memory buffer of one stream (`CaptureSink`), the
// writer between one stream and its destinations (`streamWriter`), and the
// capture of one command that bundles them (`CommandCapture`). The budget
// and the writers lock themselves; none holds its lock while taking
// another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/output/recording.h"

namespace sshexec {

// The output budget both streams of one command share.
inline constexpr std::int64_t maxCapturedOutputBytes = 8388608;

// The output budget both streams of one command draw on. Thread-safe.
class outputCap {
 public:
  explicit outputCap(std::int64_t max) : remaining_(max) {}

  // Returns how many of `n` bytes may be kept (0 to n) and charges them.
  // A non-empty request that meets an exhausted budget, or is cut, marks the
  // budget truncated; using the budget up exactly does not.
  std::int64_t take(std::int64_t n);
  // True once a non-empty request had bytes cut; never false again.
  bool isTruncated();

 private:
  std::mutex mu_;
  std::int64_t remaining_;
  bool truncated_ = false;
};

// A fresh budget of `max` bytes, shared by the writers that draw on it.
std::shared_ptr<outputCap> newOutputCap(std::int64_t max);

// The capture buffer of one output stream: an in-memory sink that keeps
// every byte. Its storage doubles while the output is small; once the output
// needs more than captureJumpBytes, the storage is sized for `limit` (the
// budget) at once, so that large output is not copied again at every
// doubling. A block that large is only address space until it is written
// to. Never fails. Not thread-safe: only its stream's writer writes it, and
// that writer is called by the SSH client's channel callbacks, which all run
// on the one thread that drives the session.
class CaptureSink final : public ByteSink {
 public:
  explicit CaptureSink(std::size_t limit) : limit_(limit) {}
  ErrorOr<std::size_t> write(std::string_view data) override;

  std::string bytes;

 private:
  std::size_t limit_;
};

// Where a capture buffer stops doubling and takes room for its limit.
inline constexpr std::size_t captureJumpBytes = 256 * 1024;

// The writer for one output stream. It never fails toward its caller: every
// write is reported as fully taken, so a command's output is drained to its
// end even after the budget is used up. Per write, in this order: the
// budget decides the kept prefix, the prefix is recorded, every offered
// byte is counted, the prefix goes to the destination. The first failure of
// the recorder or the destination is kept for the owner. Nothing is copied
// here. Any of `rec`, `dst`, `cap` may be absent (no recording, no capture,
// no cut). Thread-safe; `n()` and `err()` may be read at any time.
class streamWriter final : public ByteSink {
 public:
  streamWriter(std::string code, std::shared_ptr<cast> rec, std::shared_ptr<ByteSink> dst,
               std::shared_ptr<outputCap> cap);

  // Always returns (p.size(), success).
  ErrorOr<std::size_t> Write(std::string_view p);
  // The ByteSink face of Write, for the SSH layer.
  ErrorOr<std::size_t> write(std::string_view p) override { return Write(p); }

  // Every byte offered so far, kept or cut, held at INT64_MAX.
  std::int64_t n() const;
  // The first failure met while recording or keeping bytes, or success.
  Error err() const;

 private:
  void keepFirstError(Error err);

  const std::string code_;
  const std::shared_ptr<cast> rec_;
  const std::shared_ptr<ByteSink> dst_;
  const std::shared_ptr<outputCap> cap_;
  mutable std::mutex mu_;  // guards n_ and err_ only; never held across a call out
  std::int64_t n_ = 0;
  Error err_;
};

// The capture of one command's output: a buffer per stream, one budget both
// draw on, and a writer per stream that records into `rec` (may be none)
// under "o". Not copyable or movable: the writers' addresses are handed to
// the SSH layer, which must be done with them before the capture goes.
class CommandCapture {
 public:
  CommandCapture(std::shared_ptr<cast> rec, std::int64_t budget);
  CommandCapture(const CommandCapture&) = delete;
  CommandCapture& operator=(const CommandCapture&) = delete;

  streamWriter& stdoutWriter() noexcept { return stdoutWriter_; }
  streamWriter& stderrWriter() noexcept { return stderrWriter_; }

  // True once the budget cut output.
  bool truncated() const { return budget_->isTruncated(); }
  // The first failure of each writer, joined (stdout first), or success.
  Error err() const;
  // Hands out a stream's kept bytes; the buffer is left empty.
  std::string takeStdout() noexcept { return std::move(stdoutBuf_->bytes); }
  std::string takeStderr() noexcept { return std::move(stderrBuf_->bytes); }

 private:
  const std::shared_ptr<CaptureSink> stdoutBuf_;
  const std::shared_ptr<CaptureSink> stderrBuf_;
  const std::shared_ptr<outputCap> budget_;
  streamWriter stdoutWriter_;
  streamWriter stderrWriter_;
};

}  // namespace sshexec
