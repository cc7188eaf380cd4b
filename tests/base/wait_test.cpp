// The one wait: which end wins when several are due, what a negative
// descriptor does, and the error every end stands for.
#include "sshexec/base/wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace sshexec {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets, closed when it goes out of scope.
struct Pair {
  // On a failed socketpair both ends stay -1, which each test checks with ASSERT_GE before using
  // them.
  Pair() {
    int sv[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  // Only ends that were opened are closed, so a pair whose socketpair failed closes nothing.
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Copying is deleted so two Pairs never close the same descriptors.
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int a = -1;
  int b = -1;
};

// A deadline `d` from now on the monotonic clock used by waitReady.
Deadline in(Duration d) { return deadlineAfter(MonoClock::now(), d); }

// The table's order gives the precedence: a passed deadline beats a readable stop descriptor,
// which beats an ended context, which beats a ready descriptor. For example, "stop before cancel"
// has a byte on both sockets and a canceled context, and still expects stopped.
TEST(Wait, EachEndAndWhichWinsWhenSeveralAreDue) {
  struct Case {
    const char* name;
    bool fdReady;      // the watched descriptor has a byte to read
    bool canceled;     // the context has ended
    bool stopped;      // the stop descriptor is readable
    bool passed;       // the deadline has passed
    WaitEnd want;
  };
  const Case cases[] = {
      {"ready", true, false, false, false, WaitEnd::ready},
      {"canceled", false, true, false, false, WaitEnd::canceled},
      {"stopped", false, false, true, false, WaitEnd::stopped},
      {"cancel before ready", true, true, false, false, WaitEnd::canceled},
      {"stop before cancel", true, true, true, false, WaitEnd::stopped},
      {"deadline before everything", true, true, true, true, WaitEnd::timedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sockets and a fresh context for each case, so a byte written or a cancel made in one
    // case cannot decide the next.
    Pair watched;
    Pair stop;
    ASSERT_GE(watched.a, 0);
    ASSERT_GE(stop.a, 0);
    auto ctx = Context::withCancel();
    ASSERT_TRUE(ctx) << ctx.error().message();
    if (c.fdReady) {
      ASSERT_EQ(::write(watched.b, "x", 1), 1);
    }
    if (c.stopped) {
      ASSERT_EQ(::write(stop.b, "x", 1), 1);
    }
    if (c.canceled) ctx->cancel();
    // A passed deadline lies one second back; otherwise it is ten seconds ahead, far enough that
    // it never ends the other cases first.
    const Deadline deadline = c.passed ? MonoClock::now() - 1s : in(10s);
    auto waited = waitReady(watched.a, POLLIN, deadline, *ctx, stop.a);
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_EQ(waited->end, c.want);
    // Poll events are reported only when the watched descriptor won; every other end expects
    // revents of 0.
    EXPECT_EQ(waited->revents != 0, c.want == WaitEnd::ready);
  }
}

TEST(Wait, NegativeDescriptorsTakeNoPartAndTheDeadlineEndsTheWait) {
  // Nothing to watch, a context that never ends, no stop: only the deadline.
  const auto start = MonoClock::now();
  // Descriptor -1 with no events, a background context and no stop descriptor leave only the 50 ms
  // deadline.
  auto waited = waitReady(-1, 0, in(50ms), Context::background());
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->end, WaitEnd::timedOut);
  EXPECT_GE(MonoClock::now() - start, 50ms) << "never before the deadline";
}

TEST(Wait, AContextEndedWhileWaitingEndsTheWait) {
  auto ctx = Context::withCancel();
  ASSERT_TRUE(ctx) << ctx.error().message();
  Pair watched;
  // The cancel comes 20 ms into a wait with no deadline, so only the context can end it; join runs
  // before the checks so the thread is done.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto waited = waitReady(watched.a, POLLIN, Deadline::max(), *ctx);
  canceller.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->end, WaitEnd::canceled);
}

TEST(Wait, EveryEndStandsForOneError) {
  auto ctx = Context::withCancel();
  ASSERT_TRUE(ctx) << ctx.error().message();
  const Error reason = Error::make("caller gave up");
  // One context ends with its own reason, the other (`plain`) with none, to show which error each
  // cancellation yields.
  ctx->cancel(reason);
  auto plain = Context::withCancel();
  ASSERT_TRUE(plain) << plain.error().message();
  plain->cancel();

  EXPECT_FALSE(waitError(WaitEnd::ready, *ctx));
  const Error timedOut = waitError(WaitEnd::timedOut, *ctx);
  EXPECT_TRUE(errorIs(timedOut, ErrWaitTimedOut));
  // The timeout error matches both the wait sentinel and the ETIMEDOUT errno, and reads as that
  // errno's text.
  EXPECT_TRUE(errorIsErrno(timedOut, ETIMEDOUT));
  EXPECT_EQ(timedOut.message(), Error::fromErrno(ETIMEDOUT).message());
  EXPECT_TRUE(errorIs(waitError(WaitEnd::stopped, *ctx), ErrWaitStopped));
  EXPECT_EQ(waitError(WaitEnd::stopped, *ctx).message(), "stopped");
  EXPECT_TRUE(errorIs(waitError(WaitEnd::canceled, *ctx), reason)) << "the context's own reason";
  EXPECT_EQ(waitError(WaitEnd::canceled, *plain).message(), "context canceled");
  EXPECT_TRUE(errorIs(waitError(WaitEnd::canceled, *plain), ErrCanceled));
  EXPECT_TRUE(errorIs(waitError(WaitEnd::canceled, Context::background()), ErrCanceled))
      << "a cancellation stays an error even from a context that cannot end";
}

// A timeout counts whether wrapped with %w, carried as ETIMEDOUT, given as ErrTimeout or listed
// among causes; cancellation and refusal do not.
TEST(Wait, TimeOutsAreRecognisedWhereverTheyCameFrom) {
  struct Case {
    const char* name;
    Error err;
    bool timeout;
  };
  const Case cases[] = {
      {"a wait's", errorf("key exchange: %w", ErrWaitTimedOut), true},
      {"the network's", errorf("connect: %w", Error::fromErrno(ETIMEDOUT)), true},
      {"the exec call's", ErrTimeout, true},
      {"a lock wait's", Error::withCauses("flock: held past the limit", {ErrTimeout}), true},
      {"a cancellation", errorf("x: %w", ErrCanceled), false},
      {"a refusal", Error::fromErrno(ECONNREFUSED), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTimeout(c.err), c.timeout);
  }
}

}  // namespace
}  // namespace sshexec
