// A login user for tests that start many SSH sessions: its login shell is
// /bin/sh, so no session pays for the slow start-up files of root's shell
// on the development machines. Made on first use (root only) and kept: a
// system account "kxtest" with a home of its own (0755, owned by it) that no
// world-writable folder contains, since some servers refuse authorized keys
// below one. Servers that read the user's ~/.ssh must serialise their use of
// it (the account is shared by every test program).
#pragma once

#include <sys/types.h>

#include <string>

namespace kxtest {

struct ShellUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The account, made when missing. Without root, or when the account cannot
// be made, `why` says so and the result is empty: callers skip.
ShellUser shellUser(std::string* why);

}  // namespace kxtest
