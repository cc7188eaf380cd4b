// The cancellation context: the ended state and its reason, the descriptor
// that signals the end, and hooks that run once and unregister.
#include "sshexec/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sshexec {
namespace {

using namespace std::chrono_literals;

// Polls with a zero timeout, so it answers at once without blocking; true only when the one
// descriptor comes back with POLLIN set.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A background context ignores cancel and has no descriptor, so its hook never runs and stop
// reports false.
TEST(Context, BackgroundNeverEnds) {
  const Context ctx = Context::background();
  int runs = 0;
  HookHandle hook = ctx.onDone([&] { ++runs; });
  ctx.cancel();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err());
  EXPECT_EQ(ctx.fd(), -1);
  EXPECT_FALSE(hook.stop());
  EXPECT_EQ(runs, 0);
}

TEST(Context, CancelEndsItOnceWithItsReasonAndSignalsTheDescriptor) {
  struct Case {
    const char* name;
    Error reason;   // given to cancel
    Error wanted;   // what err() reports
  };
  const Error custom = Error::make("caller gave up");
  // An empty Error given to cancel is reported as ErrCanceled, while a given reason is kept as it
  // is.
  const Case cases[] = {{"plain", Error(), ErrCanceled}, {"with a reason", custom, custom}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Context::withCancel();
    ASSERT_TRUE(made);
    const Context ctx = *made;
    ASSERT_GE(ctx.fd(), 0);
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(readable(ctx.fd()));
    int runs = 0;
    HookHandle first = ctx.onDone([&] { ++runs; });
    HookHandle second = ctx.onDone([&] { runs += 10; });
    ctx.cancel(c.reason);
    // A later cancel keeps the first reason and runs no hook again: runs must be 1 + 10 = 11, and
    // a rerun would give 22.
    ctx.cancel(Error::make("too late"));
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(errorIs(ctx.err(), c.wanted));
    EXPECT_EQ(ctx.err().message(), c.wanted.message());
    EXPECT_TRUE(readable(ctx.fd()));
    EXPECT_TRUE(readable(ctx.fd())) << "the descriptor stays readable";
    EXPECT_EQ(runs, 11);
    EXPECT_TRUE(first.stop());
    EXPECT_FALSE(first.stop()) << "a second stop reports nothing";
  }
}

TEST(Context, AStoppedHookNeverRunsAndALateOneRunsAtOnce) {
  auto made = Context::withCancel();
  ASSERT_TRUE(made);
  const Context ctx = *made;
  int runs = 0;
  {
    HookHandle gone = ctx.onDone([&] { runs += 100; });
    // Stopped before cancel, the hook reports false and never runs, which is why runs is still 0
    // after cancel.
    EXPECT_FALSE(gone.stop());
  }
  { HookHandle dropped = ctx.onDone([&] { runs += 1000; }); }  // destruction unregisters
  ctx.cancel();
  EXPECT_EQ(runs, 0);
  // Registered after the end, the hook runs inside onDone itself, so runs is 1 straight away and
  // its stop reports true.
  HookHandle late = ctx.onDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(late.stop());
}

TEST(Context, StopWaitsForAHookRunningOnAnotherThread) {
  auto made = Context::withCancel();
  ASSERT_TRUE(made);
  const Context ctx = *made;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The 200 ms sleep keeps the hook running while stop is called, so finished shows whether stop
  // waited for it to return.
  HookHandle hook = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  // The thread cancels through a copy, and the hook registered on ctx still runs, so copies share
  // one state.
  std::thread canceller([ctx = ctx] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(hook.stop());
  EXPECT_TRUE(finished) << "stop returned while the hook still ran";
  canceller.join();
}

TEST(Context, AThrowingHookDoesNotKeepTheOthersFromRunning) {
  auto made = Context::withCancel();
  ASSERT_TRUE(made);
  const Context ctx = *made;
  bool ran = false;
  // Registered first, the throwing hook must not stop cancel from going on to the hook after it.
  HookHandle bad = ctx.onDone([] { throw std::runtime_error("hook failed"); });
  HookHandle good = ctx.onDone([&] { ran = true; });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace sshexec
