// The one wait of every blocking step (the dial, the SSH session, the agent
// exchange, the request read, the lock back-off): poll(2) on one descriptor
// under a deadline, the call's context and a stop descriptor.
#pragma once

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

// Waits until `fd` reports one of `events` (or an error or hang-up), the
// deadline passes, `ctx` ends or `stopFd` becomes readable. A negative
// descriptor takes no part (a context that never ends has none). Each round
// looks at the deadline first, so a descriptor that is ready only after the
// deadline still counts as timed out; then the stop, the context and last
// `fd`. An interrupted or capped poll goes round again. Fails only when
// poll(2) itself fails.
ErrorOr<Waited> waitReady(int fd, short events, Deadline deadline, const Context& ctx, int stopFd = -1);

}  // namespace sshexec
