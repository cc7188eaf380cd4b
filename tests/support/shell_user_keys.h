// The /bin/sh login user's ~/.ssh/authorized_keys, for the servers that read
// it (Dropbear, tinysshd). The account is shared by every test program, run
// by ctest or by hand side by side, so the file is written and used only
// under an exclusive lock (flock on a file in /run) that is held until the
// lease ends; the file is then removed, leaving ~/.ssh empty (0700, owned by
// the user).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sshexec/base/unique_fd.h"
#include "support/shell_user.h"

namespace kxtest {

class ShellUserKeys {
 public:
  ShellUserKeys() = default;
  // Removes the authorized keys and releases the lock.
  ~ShellUserKeys();
  ShellUserKeys(const ShellUserKeys&) = delete;
  ShellUserKeys& operator=(const ShellUserKeys&) = delete;

  // Takes the lock, waiting at most `wait` for another holder to finish;
  // then makes ~/.ssh (0700) when missing, sets its owner and mode, and
  // writes `publicKeyLines` as ~/.ssh/authorized_keys (0600), both owned by
  // `user`. Call once per lease.
  testing::AssertionResult take(const ShellUser& user, const std::vector<std::string>& publicKeyLines,
                                std::chrono::seconds wait = std::chrono::seconds(120));

 private:
  sshexec::UniqueFd lock_;
  std::string keysPath_;  // set once the file may exist
};

}  // namespace kxtest
