// The cancellation context: one mutex guards the ended flag, the reason and
// the hook list; the hooks run under it, which is what lets a handle's
// stop() promise that its hook is neither running nor about to run.
#include "sshexec/base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "sshexec/base/unique_fd.h"

namespace sshexec {

struct ContextState {
  std::mutex mu;
  bool done = false;                                   // guarded by mu
  Error err;                                           // guarded by mu
  std::map<std::uint64_t, std::function<void()>> hooks;  // guarded by mu; run in id order
  std::uint64_t nextID = 1;                            // guarded by mu
  UniqueFd readEnd;   // readable once done; never changes after creation
  UniqueFd writeEnd;  // one byte is written to it when the context ends
};

namespace {

// Runs a hook; nothing it throws may escape into the canceller.
void runHook(const std::function<void()>& hook) noexcept {
  try {
    hook();
  } catch (...) {
  }
}

Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2] = {-1, -1};
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("pipe: %w", Error::fromErrno(errno));
#else
  // No pipe2 here; the helper starts no programs, so the window between
  // pipe and fcntl cannot leak the descriptors into a child.
  if (::pipe(fds) != 0) return errorf("pipe: %w", Error::fromErrno(errno));
  for (int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return Error();
}

}  // namespace

HookHandle::HookHandle(HookHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

HookHandle& HookHandle::operator=(HookHandle&& other) noexcept {
  if (this != &other) {
    (void)stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool HookHandle::stop() noexcept {
  if (!state_ || id_ == 0) return false;
  const std::lock_guard<std::mutex> held(state_->mu);
  const bool ran = state_->hooks.erase(id_) == 0;
  id_ = 0;
  state_.reset();
  return ran;
}

Context Context::background() { return Context(nullptr); }

ErrorOr<Context> Context::withCancel() {
  auto state = std::make_shared<ContextState>();
  if (Error err = makePipe(state->readEnd, state->writeEnd)) return err;
  return Context(std::move(state));
}

bool Context::done() const noexcept {
  if (!state_) return false;
  const std::lock_guard<std::mutex> held(state_->mu);
  return state_->done;
}

Error Context::err() const noexcept {
  if (!state_) return Error();
  const std::lock_guard<std::mutex> held(state_->mu);
  return state_->err;
}

int Context::fd() const noexcept { return state_ ? state_->readEnd.get() : -1; }

HookHandle Context::onDone(std::function<void()> hook) const {
  if (!state_) return HookHandle();
  std::unique_lock<std::mutex> held(state_->mu);
  if (state_->done) {
    held.unlock();
    runHook(hook);
    // An id that is in no list: stop() reports the hook as run.
    return HookHandle(state_, UINT64_MAX);
  }
  const std::uint64_t id = state_->nextID++;
  state_->hooks.emplace(id, std::move(hook));
  return HookHandle(state_, id);
}

void Context::cancel(Error reason) const {
  if (!state_) return;
  const std::lock_guard<std::mutex> held(state_->mu);
  if (state_->done) return;
  state_->done = true;
  state_->err = reason ? std::move(reason) : ErrCanceled;
  // The pipe is empty and ours alone, so this one byte cannot block; a
  // failure would leave waiters to their deadlines, and no waiter runs
  // without one.
  const char byte = 1;
  while (::write(state_->writeEnd.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  for (auto& [id, hook] : state_->hooks) runHook(hook);
  state_->hooks.clear();
}

}  // namespace sshexec
