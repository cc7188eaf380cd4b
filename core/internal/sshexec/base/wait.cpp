// The deadline-bounded, cancellable poll(2) loop.
#include "sshexec/base/wait.h"

#include <poll.h>

#include <cerrno>

namespace sshexec {

ErrorOr<Waited> waitReady(int fd, short events, Deadline deadline, const Context& ctx, int stopFd) {
  for (;;) {
    const int ms = pollMillisUntil(deadline);
    if (ms == 0) return Waited{WaitEnd::timedOut, 0};
    pollfd fds[3] = {{fd, events, 0}, {stopFd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 3, ms);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      return errorf("poll: %w", Error::fromErrno(code));
    }
    if (fds[1].revents != 0) return Waited{WaitEnd::stopped, 0};
    if (fds[2].revents != 0) return Waited{WaitEnd::canceled, 0};
    if (fds[0].revents != 0) return Waited{WaitEnd::ready, fds[0].revents};
  }
}

Error waitError(WaitEnd end, const Context& ctx) {
  switch (end) {
    case WaitEnd::ready:
      return Error();
    case WaitEnd::timedOut:
      return ErrWaitTimedOut;
    case WaitEnd::stopped:
      return ErrWaitStopped;
    case WaitEnd::canceled: {
      // The descriptor turns readable only after the context has ended, so
      // its error is there; the fallback keeps a cancellation an error.
      Error why = ctx.err();
      return why ? why : ErrCanceled;
    }
  }
  return Error::make("unknown wait outcome");
}

bool isTimeout(const Error& err) noexcept { return errorIs(err, ErrTimeout) || errorIsErrno(err, ETIMEDOUT); }

}  // namespace sshexec
