// The run's state: the phase steps and what the callbacks record.
#include "sshexec/exec/channel_state.h"

#include <cassert>

namespace sshexec {

void ChannelState::granted() noexcept {
  assert(phase_ == RunPhase::requesting);
  phase_ = RunPhase::running;
}

void ChannelState::startGrace() noexcept {
  assert(phase_ == RunPhase::running && runComplete() && !closed_);
  phase_ = RunPhase::grace;
}

void ChannelState::sawExitStatus(std::uint32_t status) noexcept {
  // A status arriving after CLOSE is dropped. A second one before CLOSE replaces the first.
  if (!closed_) exitStatus_ = status;
}

void ChannelState::sawExitSignal(const char* name) {
  if (closed_) return;
  // A null name is stored as an empty signal, and that still makes exitReported true.
  exitSignal_ = name != nullptr ? name : "";
}

void ChannelState::refuseHostKey(Error why) noexcept {
  if (!hostKeyRefusal_) hostKeyRefusal_ = std::move(why);
}

Error ChannelState::failure() const {
  // A callback failure takes precedence over a host key refusal. Otherwise the stored refusal is
  // returned, which is empty when none happened.
  if (callbackFailure_ != nullptr) return errorf("internal failure in the SSH layer: %s", callbackFailure_);
  return hostKeyRefusal_;
}

}  // namespace sshexec
