// The one wait of every blocking step (the dial, the SSH session, the agent
// exchange, the request read, the lock back-off): poll(2) on one descriptor
// under a deadline, the call's context and a stop descriptor.
#pragma once

#include <cerrno>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"

namespace sshexec {

// How a wait ended.
enum class WaitEnd {
  ready,     // the descriptor reported an event (revents holds them)
  timedOut,  // the deadline passed first
  canceled,  // the context ended
  stopped,   // the stop descriptor became readable
};

struct Waited {
  WaitEnd end = WaitEnd::timedOut;
  short revents = 0;  // the descriptor's events when ready, else 0
};

// The time-out of every wait: a deadline that passed reads as the system's
// ETIMEDOUT ("connection timed out"), as a connect the network timed out
// does.
inline const Error ErrWaitTimedOut = Error::fromErrno(ETIMEDOUT);

// A wait ended by its stop descriptor: its owner stopped it, which is no
// failure of the peer.
inline const Error ErrWaitStopped = Error::make("stopped");

// Waits until `fd` reports one of `events` (or an error or hang-up), the
// deadline passes, `ctx` ends or `stopFd` becomes readable. A negative
// descriptor takes no part (a context that never ends has none). Each round
// looks at the deadline first, so a descriptor that is ready only after the
// deadline still counts as timed out; then the stop, the context and last
// `fd`. An interrupted or capped poll goes round again. Fails only when
// poll(2) itself fails.
ErrorOr<Waited> waitReady(int fd, short events, Deadline deadline, const Context& ctx, int stopFd = -1);

// The error a wait's end stands for; every waiter maps its wait with this.
// Success when ready; ErrWaitTimedOut; ErrWaitStopped; and for an ended
// context its own error (ErrCanceled unless cancel() was given a reason),
// so that a cancellation reads the same at every step.
Error waitError(WaitEnd end, const Context& ctx);

// Whether a time limit ran out anywhere among `err`'s causes: a wait's or
// the network's (ETIMEDOUT), or the exec call's own (ErrTimeout, which a
// lock wait also carries).
bool isTimeout(const Error& err) noexcept;

}  // namespace sshexec
