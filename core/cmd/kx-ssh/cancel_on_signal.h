// The termination signals a host application sends to stop a run (SIGTERM,
// SIGINT, SIGHUP), turned into the end of the helper's cancellation context:
// the first ends the context, so the run winds down and still answers; a
// second ends the process at once.
#pragma once

#include <memory>
#include <thread>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"

namespace kxssh {

// The reason the context ends with when `signal` arrives: "kx-ssh: canceled
// by SIGTERM" (SIGINT, SIGHUP), with ErrCanceled as its cause.
sshexec::Error canceledBySignal(int signal);

// Watches for the termination signals on a thread of its own. The signals
// are blocked in every thread and taken by sigwait(2) on that thread, so no
// handler runs anywhere and no system call of the helper (a write to the
// known-hosts file, a read of the agent) is ever interrupted by one: the
// only thing a signal does is end the context, from an ordinary thread.
//
// On the first signal the watcher calls ctx.cancel(canceledBySignal(sig)).
// On a second one (any of the three) it ends the process at once: the
// signal's default action, which terminates it as killed by that signal.
// Nothing is cleaned up then; the process's memory, keys included, goes
// back to the system with the process (core files are off).
//
// A signal the process inherited as ignored stays ignored and is not
// watched. Thread-safety: made and destroyed on the main thread.
class CancelOnSignal {
 public:
  // Blocks the signals in the calling thread, which every thread started
  // later inherits, and starts the watching thread. Call before any other
  // thread exists: a thread that has the signals unblocked would take one
  // and end the process without an answer. Fails when the thread cannot be
  // started; the signal mask is then as it was.
  static sshexec::ErrorOr<std::unique_ptr<CancelOnSignal>> start(sshexec::Context ctx);

  // Stops and joins the watching thread. The signals stay blocked: one that
  // arrives later waits, unanswered, until the process exits.
  ~CancelOnSignal();

  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;

  struct State;  // what the watching thread shares with its owner

 private:
  explicit CancelOnSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kxssh
