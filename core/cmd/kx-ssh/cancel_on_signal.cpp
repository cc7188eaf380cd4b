// The signal watcher: the three signals blocked everywhere and taken by
// sigwait(2) on one thread, which ends the context on the first and ends the
// process on the second. sigwait is POSIX and exists on macOS, unlike
// signalfd and sigtimedwait, so one branch serves both systems.
#include "cancel_on_signal.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <system_error>

namespace kxssh {

struct CancelOnSignal::State {
  explicit State(sshexec::Context c) : ctx(std::move(c)) {}
  sshexec::Context ctx;
  sigset_t watched{};          // the signals taken by the thread; fixed before it starts
  int wake = 0;                // one of them, sent to the thread to stop it; 0: none watched
  std::atomic<bool> stopping{false};
};

namespace {

const char* signalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return nullptr;
  }
}

// Ends the process as killed by `signal`: its default action, which for
// the three watched signals terminates the process (without a core file).
[[noreturn]] void dieOf(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::pthread_kill(::pthread_self(), signal);
  // Not reached while the default action terminates; the shell's status
  // for a process killed by the signal, should it ever be.
  ::_exit(128 + signal);
}

void watch(const std::shared_ptr<CancelOnSignal::State>& state) {
  bool canceled = false;
  for (;;) {
    int signal = 0;
    // sigwait fails only for an invalid set, which ours is not.
    if (::sigwait(&state->watched, &signal) != 0) return;
    if (state->stopping.load(std::memory_order_acquire)) return;
    if (canceled) dieOf(signal);
    canceled = true;
    state->ctx.cancel(canceledBySignal(signal));
  }
}

}  // namespace

sshexec::Error canceledBySignal(int signal) {
  const char* name = signalName(signal);
  const std::string text = name ? name : "signal " + std::to_string(signal);
  return sshexec::Error::withCauses("kx-ssh: canceled by " + text, {sshexec::ErrCanceled});
}

sshexec::ErrorOr<std::unique_ptr<CancelOnSignal>> CancelOnSignal::start(sshexec::Context ctx) {
  auto state = std::make_shared<State>(std::move(ctx));
  sigemptyset(&state->watched);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // The starting process may have set a signal to be ignored (nohup does
    // for SIGHUP); an ignored signal is discarded before anyone could wait
    // for it, and the helper keeps it so.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&state->watched, signal);
    if (state->wake == 0) state->wake = signal;
  }
  std::unique_ptr<CancelOnSignal> watcher(new CancelOnSignal(state));
  if (state->wake == 0) return watcher;

  sigset_t previous;
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &state->watched, &previous); rc != 0) {
    return sshexec::errorf("block the termination signals: %w", sshexec::Error::fromErrno(rc));
  }
  try {
    watcher->thread_ = std::thread(watch, state);
  } catch (const std::system_error& e) {
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return sshexec::errorf("start the signal watcher: %w", sshexec::Error::fromErrno(e.code().value()));
  }
  return watcher;
}

CancelOnSignal::~CancelOnSignal() {
  if (!thread_.joinable()) return;
  state_->stopping.store(true, std::memory_order_release);
  // A watched signal, aimed at the thread itself, wakes its sigwait; seeing
  // `stopping` it returns instead of acting on the signal.
  (void)::pthread_kill(thread_.native_handle(), state_->wake);
  thread_.join();
}

}  // namespace kxssh
