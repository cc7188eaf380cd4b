// The state of one command's run as the SSH client sees it: the phase the
// run is in, what the server reported on the channel (EOF, CLOSE, the exit
// status or signal) and a failure met inside a callback (a re-key's host key
// refused, an exception caught at the C boundary). The libssh callbacks fill
// it; the client's one wait loop reads it and moves the phase on. It holds
// no libssh state, so it is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sshexec/base/errors.h"

namespace sshexec {

// Where a run stands. It only ever moves forward, one step at a time.
enum class RunPhase {
  requesting,  // the exec request is sent or being sent; it has no answer yet
  running,     // the server granted the request; the run is not complete
  grace,       // EOF and the exit report arrived, CLOSE not yet: a short wait
};

// Not thread-safe: the callbacks run inside the libssh calls of the thread
// that drives the run.
class ChannelState {
 public:
  RunPhase phase() const noexcept { return phase_; }
  // requesting -> running: the server granted the exec request.
  void granted() noexcept;
  // running -> grace: the run is complete but for the channel's CLOSE.
  void startGrace() noexcept;

  // The channel's EOF arrived.
  void sawEof() noexcept { eof_ = true; }
  // The channel's CLOSE arrived; no exit report counts after it.
  void sawClose() noexcept { closed_ = true; }
  void sawExitStatus(std::uint32_t status) noexcept;
  // `name` without "SIG"; may throw when the text cannot be copied.
  void sawExitSignal(const char* name);

  bool eof() const noexcept { return eof_; }
  bool closed() const noexcept { return closed_; }
  const std::optional<std::uint32_t>& exitStatus() const noexcept { return exitStatus_; }
  const std::optional<std::string>& exitSignal() const noexcept { return exitSignal_; }
  // The server reported how the command ended (a status or a signal).
  bool exitReported() const noexcept { return exitStatus_.has_value() || exitSignal_.has_value(); }
  // Both streams have arrived whole: the channel closed, or its EOF and an
  // exit report both arrived.
  bool runComplete() const noexcept { return closed_ || (eof_ && exitReported()); }
  // Whether output on the channel still counts: not after its EOF or CLOSE
  // (a server that breaks the protocol), and nothing more from a peer whose
  // re-key host key was refused.
  bool acceptsOutput() const noexcept { return !eof_ && !closed_ && !hostKeyRefusal_; }

  // A re-key's host key was refused (`why`); the first refusal is kept.
  void refuseHostKey(Error why) noexcept;
  bool hostKeyRefused() const noexcept { return static_cast<bool>(hostKeyRefusal_); }
  // A callback met an exception; `text` is a static text naming it.
  void failInCallback(const char* text) noexcept { callbackFailure_ = text; }
  // What the current phase must act on: a failure inside a callback
  // ("internal failure in the SSH layer: %s"), else the refused re-key;
  // success when neither happened.
  Error failure() const;

 private:
  RunPhase phase_ = RunPhase::requesting;
  bool eof_ = false;
  bool closed_ = false;
  std::optional<std::uint32_t> exitStatus_;
  std::optional<std::string> exitSignal_;
  Error hostKeyRefusal_;
  const char* callbackFailure_ = nullptr;  // a static text
};

}  // namespace sshexec
