// A real OpenSSH server for tests, one `sshd -i` per connection on a
// socketpair: no port, no network. Host key, authorized keys and
// configuration live in a scratch directory. Needs root (sshd's privilege
// separation); tests skip without it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/posix.h"
#include "support/scratch_dir.h"

namespace kxtest {

class TestSshd {
 public:
  TestSshd() = default;
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // Why this machine cannot run the server, or empty when it can.
  static std::string unavailableReason();

  // Writes the host key, the configuration and `authorizedKeys` (public key
  // lines) that every later connection uses.
  testing::AssertionResult prepare(const std::vector<std::string>& authorizedKeys);

  // Starts one server process on a new socketpair and returns our end
  // (close-on-exec), or -1. The process is reaped on destruction.
  int connect();

  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::vector<pid_t> children_;
};

}  // namespace kxtest
