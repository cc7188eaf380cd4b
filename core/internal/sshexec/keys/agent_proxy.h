// The proxy the SSH library signs through: one end of a socket pair, served
// by a thread of its own that offers exactly one key, forwards one signing
// request for it to the agent and bounds every wait, shutting the pair down
// when a bound is hit so that the library's blocking reads end too.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/unique_fd.h"
#include "sshexec/base/wait.h"
#include "sshexec/keys/agent_protocol.h"

namespace sshexec {

// One proxy's life: start, serve, stop. It owns the serving thread, the
// descriptor that wakes it, and what the thread found; the thread owns its
// end of the pair and closes it when it returns. It borrows the agent's
// descriptor and the key, which must stay valid until stop() has returned
// or the proxy is destroyed.
//
// Thread-safety: start, stop, brokeOff and the destructor are called by the
// owner, one at a time. The serving thread reads only what was fixed at
// construction and writes only the outcome, which the owner reads only after
// joining it. Neither copyable nor movable: the thread refers to the proxy.
class AgentProxy {
 public:
  // A proxy, not yet started, for `key` held by the agent on `agentFd`,
  // which delivers its messages as `agentDelivery`. Every wait is bounded by
  // `deadline` and ends when `ctx` ends.
  AgentProxy(int agentFd, Delivery agentDelivery, const AgentKey& key, Deadline deadline,
             const Context& ctx) noexcept;
  AgentProxy(const AgentProxy&) = delete;
  AgentProxy& operator=(const AgentProxy&) = delete;
  // Stops the proxy as stop() does; its outcome is dropped.
  ~AgentProxy();

  // Starts serving and returns the end to hand to the SSH library (the
  // caller owns it). The proxy answers an identity listing with exactly the
  // one key, forwards one signing request for that key (in the blob form of
  // the agent or of the library) to the agent with the agent's form of the
  // blob, and answers everything else with a failure. It ends when the
  // library hangs up, a bound is hit, stop() is called or something goes
  // wrong. Fails with ErrWaitTimedOut when the deadline has passed already, or
  // when the pair or the thread cannot be made, and when the proxy was
  // started before: one start per proxy.
  ErrorOr<UniqueFd> start();

  // Wakes the serving thread, joins it and returns the first failure it
  // met, prefixed "agent proxy: ": the agent's refusal, a malformed
  // message, a refused request, a time-out (ErrWaitTimedOut), a
  // cancellation (the context's error). None when it served cleanly or
  // never started. The library
  // hanging up and this stop are no failures.
  Error stop();

  // True when an exchange with the agent broke off (the signing request or
  // its reply was cut short): a reply still owed would answer the next
  // request on the agent's connection. Meaningful after stop().
  bool brokeOff() const noexcept { return brokeOff_; }

 private:
  // The serving loop; runs on the thread, owns `end` and `wake`.
  void serve(UniqueFd end, UniqueFd wake) noexcept;
  // The reply to one request from the library. Fails only when the exchange
  // with the agent broke off; a refusal is a failure message in the reply.
  ErrorOr<std::string> answer(std::string_view request, const std::string& listing,
                              const ExchangeBounds& bounds);
  // Records `why` (if first) and returns a failure message.
  std::string refuse(Error why);
  void fail(const Error& err);

  // Fixed at construction.
  const int agentFd_;
  const Delivery agentDelivery_;
  const AgentKey& key_;
  const Deadline deadline_;
  const Context ctx_;  // a copy: the serving thread may outlive the caller's

  // The owner's: closing the write end wakes the thread.
  UniqueFd wakeWrite_;
  std::thread thread_;
  bool started_ = false;

  // The serving thread's while it runs; the owner's after the join.
  Error result_;
  bool brokeOff_ = false;
  bool signed_ = false;  // one signing request per proxy
};

}  // namespace sshexec
