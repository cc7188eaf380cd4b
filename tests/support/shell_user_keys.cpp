// The shell user's authorized keys under a cross-process lock.
#include "support/shell_user_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kxtest {
namespace {

// Taken by every test program that lets a server read the shell user's
// ~/.ssh; in /run, which only root writes, and outside the user's home.
constexpr const char* keysLock = "/run/kxtest-ssh.lock";

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

ShellUserKeys::~ShellUserKeys() {
  // The file goes before the lock: the next holder never sees our keys.
  if (!keysPath_.empty()) ::unlink(keysPath_.c_str());
}

testing::AssertionResult ShellUserKeys::take(const ShellUser& user, const std::vector<std::string>& publicKeyLines,
                                             std::chrono::seconds wait) {
  lock_.reset(::open(keysLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_) return testing::AssertionFailure() << systemError(std::string("open ") + keysLock);
  // Polled, not blocking: a holder that hangs makes this fail with a message
  // instead of hanging the test too.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return testing::AssertionFailure() << systemError(std::string("flock ") + keysLock);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return testing::AssertionFailure() << keysLock << " stayed locked for " << wait.count() << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Both servers refuse keys whose directory or file others could write.
  const std::string sshDir = user.home + "/.ssh";
  if (::mkdir(sshDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return testing::AssertionFailure() << systemError("mkdir " + sshDir);
  }
  struct stat st{};
  if (::lstat(sshDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return testing::AssertionFailure() << sshDir << " is not a directory";
  }
  if (::chown(sshDir.c_str(), user.uid, user.gid) != 0 || ::chmod(sshDir.c_str(), 0700) != 0) {
    return testing::AssertionFailure() << systemError("set the owner and mode of " + sshDir);
  }

  keysPath_ = sshDir + "/authorized_keys";
  const sshexec::UniqueFd file(
      ::open(keysPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return testing::AssertionFailure() << systemError("open " + keysPath_);
  if (::fchown(file.get(), user.uid, user.gid) != 0 || ::fchmod(file.get(), 0600) != 0) {
    return testing::AssertionFailure() << systemError("set the owner and mode of " + keysPath_);
  }
  std::string text;
  for (const std::string& line : publicKeyLines) text += line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return testing::AssertionFailure() << systemError("write " + keysPath_);
    done += static_cast<std::size_t>(n);
  }
  return testing::AssertionSuccess();
}

}  // namespace kxtest
