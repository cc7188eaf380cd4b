// The signal watcher in a process of its own: each termination signal sent
// to the process ends the context with its name, a signal the process
// ignores stays ignored, and the watcher stops and joins without one. (A
// second signal ends the process: cancel_test.cpp shows it on kx-ssh.) The
// watching thread and the test's thread share the context.
#include "kx-ssh/cancel_on_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kxssh {
namespace {

using namespace std::chrono_literals;
using sshexec::Context;

// Waits (bounded) until `ctx` has ended.
bool endsSoon(const Context& ctx) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ctx.done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return ctx.done();
}

TEST(CancelOnSignal, TheFirstSignalEndsTheContextWithItsName) {
  const struct {
    int signal;
    const char* text;
  } rows[] = {{SIGTERM, "kx-ssh: canceled by SIGTERM"},
              {SIGINT, "kx-ssh: canceled by SIGINT"},
              {SIGHUP, "kx-ssh: canceled by SIGHUP"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto ctx = Context::withCancel();
    ASSERT_TRUE(ctx);
    auto watcher = CancelOnSignal::start(*ctx);
    ASSERT_TRUE(watcher) << watcher.error().message();
    // Aimed at the process, as a host sends it: the watching thread is the
    // only one that takes it.
    ASSERT_EQ(::kill(::getpid(), row.signal), 0);
    ASSERT_TRUE(endsSoon(*ctx));
    EXPECT_EQ(ctx->err().message(), row.text);
    EXPECT_TRUE(sshexec::errorIs(ctx->err(), sshexec::ErrCanceled));
    watcher->reset();  // stops and joins the thread
  }
}

TEST(CancelOnSignal, AnIgnoredSignalStaysIgnoredAndStoppingNeedsNone) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  auto ctx = Context::withCancel();
  ASSERT_TRUE(ctx);
  auto watcher = CancelOnSignal::start(*ctx);
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ctx->done());
  // Stopped without any signal: the thread is joined and nothing ends.
  watcher->reset();
  EXPECT_FALSE(ctx->done());
  ASSERT_EQ(::sigaction(SIGHUP, &previous, nullptr), 0);
}

TEST(CancelOnSignal, OtherSignalsAreNamedByNumber) {
  const sshexec::Error err = canceledBySignal(SIGUSR1);
  EXPECT_EQ(err.message(), "kx-ssh: canceled by signal " + std::to_string(SIGUSR1));
  EXPECT_TRUE(sshexec::errorIs(err, sshexec::ErrCanceled));
}

}  // namespace
}  // namespace kxssh
