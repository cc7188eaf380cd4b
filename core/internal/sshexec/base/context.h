// The cancellation context of an exec call: whether it has ended and why, a
// list of hooks that run once when it ends, and a descriptor that becomes
// readable when it ends, so that every wait can poll on it alongside the
// socket and the deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sshexec/base/errors.h"

namespace sshexec {

// The error of a context ended by cancel() without a reason of its own.
inline const Error ErrCanceled = Error::make("context canceled");

struct ContextState;  // shared by a context, its copies and its hook handles

// Unregisters one hook. Move-only; stop() (or destruction) returns only once
// the hook can no longer start and is not running, so whatever the hook
// touches may be released right after. Reports whether the hook had run.
class HookHandle {
 public:
  HookHandle() = default;
  HookHandle(std::shared_ptr<ContextState> state, std::uint64_t id) noexcept
      : state_(std::move(state)), id_(id) {}
  HookHandle(HookHandle&& other) noexcept;
  HookHandle& operator=(HookHandle&& other) noexcept;
  HookHandle(const HookHandle&) = delete;
  HookHandle& operator=(const HookHandle&) = delete;
  ~HookHandle() { (void)stop(); }

  // Unregisters the hook; true when it had already run (or was running and
  // has now finished). A second call returns false.
  bool stop() noexcept;

 private:
  std::shared_ptr<ContextState> state_;
  std::uint64_t id_ = 0;
};

// A cancellation context. Copies share one state. Thread-safety: every
// member may be called from any thread; cancel() runs the hooks on the
// calling thread, each exactly once.
class Context {
 public:
  // A context that never ends: no error, no hook ever runs, fd() is -1
  // (poll(2) ignores a negative descriptor).
  static Context background();
  // A context that ends when cancel() is first called. Fails only when the
  // system refuses a pipe.
  static ErrorOr<Context> withCancel();

  // True once the context has ended.
  bool done() const noexcept;
  // The reason it ended (ErrCanceled unless cancel() was given another);
  // success while it has not ended.
  Error err() const noexcept;
  // A descriptor that becomes readable when the context ends and stays so;
  // -1 for a context that never ends. Owned by the context.
  int fd() const noexcept;

  // Registers `hook` to run once when the context ends. If it has already
  // ended, the hook runs right here before this returns. Hooks must not
  // call back into this context (they run under its lock).
  HookHandle onDone(std::function<void()> hook) const;

  // Ends the context with `reason` (ErrCanceled when success is given) and
  // runs the registered hooks. Later calls do nothing. A context that never
  // ends ignores it.
  void cancel(Error reason = Error()) const;

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;  // none for background()
};

}  // namespace sshexec
