// A test suite's base that starts one real sshd (TcpSshd) for all of the
// suite's tests and stops it after the last. Every test skips when the
// machine cannot run sshd, and fails, naming why, when it did not start.
//
// Suite is the derived fixture (each suite gets a server of its own); it
// may declare `static testing::AssertionResult startServer(kxtest::TcpSshd&)`
// to start the server its own way (another host key type, extra
// configuration, the /bin/sh login user, more authorized keys). Base is the
// fixture's own base, testing::Test by default. A fixture that overrides
// SetUp calls this SetUp first and returns when the test was skipped or
// failed.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "support/servers/tcp_sshd.h"

namespace kxtest {

template <typename Suite, typename Base = testing::Test>
class SharedSshd : public Base {
 public:
  static void SetUpTestSuite() {
    // A server that goes away mid-write must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (!TcpSshd::unavailableReason().empty()) return;
    auto server = std::make_unique<TcpSshd>();
    const testing::AssertionResult started = Suite::startServer(*server);
    if (started) {
      sshd_ = std::move(server);
    } else {
      startError_ = started.message();
    }
  }
  static void TearDownTestSuite() { sshd_.reset(); }

 protected:
  // The default: an Ed25519 host key, logging in as the current user.
  static testing::AssertionResult startServer(TcpSshd& server) { return server.start(); }

  void SetUp() override {
    Base::SetUp();
    const std::string why = TcpSshd::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(sshd_, nullptr) << "the sshd fixture did not start: " << startError_;
  }

  // The suite's server; set between SetUpTestSuite and TearDownTestSuite
  // when it started.
  static inline std::unique_ptr<TcpSshd> sshd_;

 private:
  static inline std::string startError_;
};

}  // namespace kxtest
