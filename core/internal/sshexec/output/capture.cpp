// The output budget, the capture buffers, the stream writers and the
// capture of one command.
//
// Lock discipline: outputCap::mu_, streamWriter::mu_ and the recorder's lock
// are each taken alone. streamWriter::Write calls the budget, then the
// recorder, then the destination, holding none of its own lock meanwhile, so
// no two of these locks are ever held together.
#include "sshexec/output/capture.h"

#include <utility>

#include "sshexec/base/saturating.h"

namespace sshexec {

// ---- outputCap ----

std::int64_t outputCap::take(std::int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  if (remaining_ <= 0) {
    truncated_ = true;
    return 0;
  }
  if (n > remaining_) {
    const std::int64_t allowed = remaining_;
    remaining_ = 0;
    truncated_ = true;
    return allowed;
  }
  remaining_ -= n;
  return n;
}

bool outputCap::isTruncated() {
  std::lock_guard lock(mu_);
  return truncated_;
}

std::shared_ptr<outputCap> newOutputCap(std::int64_t max) {
  return std::make_shared<outputCap>(max);
}

// ---- CaptureSink ----

ErrorOr<std::size_t> CaptureSink::write(std::string_view data) {
  const std::size_t needed = bytes.size() + data.size();
  if (needed > bytes.capacity() && needed > captureJumpBytes && needed <= limit_) bytes.reserve(limit_);
  bytes.append(data);
  return data.size();
}

// ---- streamWriter ----

streamWriter::streamWriter(std::string code, std::shared_ptr<cast> rec, std::shared_ptr<ByteSink> dst,
                           std::shared_ptr<outputCap> cap)
    : code_(std::move(code)), rec_(std::move(rec)), dst_(std::move(dst)), cap_(std::move(cap)) {}

void streamWriter::keepFirstError(Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
}

ErrorOr<std::size_t> streamWriter::Write(std::string_view p) {
  // A string_view never exceeds PTRDIFF_MAX bytes, so the length fits.
  const auto length = static_cast<std::int64_t>(p.size());
  std::int64_t allow = cap_ ? cap_->take(length) : length;
  if (allow >= length) allow = length;
  const std::string_view kept = p.substr(0, static_cast<std::size_t>(allow));

  if (rec_ && allow > 0) keepFirstError(withMarker(rec_->event(code_, kept), ErrRecordingFailed));
  {
    std::lock_guard lock(mu_);
    n_ = saturatingAddInt(n_, length);
  }
  if (dst_ && allow > 0) {
    auto taken = dst_->write(kept);
    Error err = taken.error();
    if (!err && *taken != kept.size()) err = ErrShortWrite;
    keepFirstError(std::move(err));
  }
  return p.size();
}

std::int64_t streamWriter::n() const {
  std::lock_guard lock(mu_);
  return n_;
}

Error streamWriter::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// ---- CommandCapture ----

CommandCapture::CommandCapture(std::shared_ptr<cast> rec, std::int64_t budget)
    : stdoutBuf_(std::make_shared<CaptureSink>(static_cast<std::size_t>(budget))),
      stderrBuf_(std::make_shared<CaptureSink>(static_cast<std::size_t>(budget))),
      budget_(newOutputCap(budget)),
      stdoutWriter_("o", rec, stdoutBuf_, budget_),
      stderrWriter_("o", std::move(rec), stderrBuf_, budget_) {}

Error CommandCapture::err() const { return joinErrors({stdoutWriter_.err(), stderrWriter_.err()}); }

}  // namespace sshexec
