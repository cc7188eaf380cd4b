// The /bin/sh login user.
#include "support/shell_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/posix.h"

namespace kxtest {
namespace {

constexpr const char* userName = "kxtest";
constexpr const char* homeDir = "/var/lib/kxtest";
// Test programs run side by side; only one of them makes the account.
constexpr const char* makeLock = "/run/kxtest-user.lock";

bool lookUp(ShellUser* out) {
  std::vector<char> buffer(1 << 16);
  passwd entry{};
  passwd* pw = nullptr;
  if (::getpwnam_r(userName, &entry, buffer.data(), buffer.size(), &pw) != 0 || pw == nullptr) return false;
  *out = {pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
  return true;
}

}  // namespace

ShellUser shellUser(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to make the login user " + std::string(userName);
    return {};
  }
  const int lock = ::open(makeLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    *why = "cannot lock " + std::string(makeLock);
    return {};
  }
  ShellUser user;
  if (!lookUp(&user)) {
    (void)runProgram({"useradd", "--system", "--no-create-home", "--home-dir", homeDir, "--shell", "/bin/sh",
                      userName});
  }
  // Without PAM, sshd refuses an account whose password is locked ("!",
  // how useradd leaves it); "*" allows key logins only.
  const bool made = lookUp(&user) && runProgram({"usermod", "-p", "*", userName}) == 0;
  if (made && ::mkdir(homeDir, 0755) != 0 && errno != EEXIST) user = {};
  if (made && !user.name.empty()) {
    (void)!::chown(homeDir, user.uid, user.gid);
    (void)!::chmod(homeDir, 0755);
  }
  ::close(lock);
  if (!made || user.name.empty()) {
    *why = "cannot make the login user " + std::string(userName);
    return {};
  }
  return user;
}

}  // namespace kxtest
