// The loopback tinysshd fixture and its accept loop.
#include "support/servers/tinysshd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "support/posix.h"
#include "support/shell_user.h"

namespace kxtest {
namespace {

constexpr const char* tinysshdPath = "/usr/sbin/tinysshd";
constexpr const char* makekeyPath = "/usr/sbin/tinysshd-makekey";
constexpr const char* printkeyPath = "/usr/sbin/tinysshd-printkey";

// The first line of `text`, without its line feed.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string TinysshdServer::unavailableReason() {
#ifndef __linux__
  return "the tinysshd fixture is set up for Linux only";
#endif
  for (const char* path : {tinysshdPath, makekeyPath, printkeyPath}) {
    if (::access(path, X_OK) != 0) {
      return std::string(path) + " is not installed (Debian package tinysshd; scripts/install-deps.sh)";
    }
  }
  if (::geteuid() != 0) return "tinysshd needs root to log in the test user";
  return {};
}

// Writing one byte makes the stop pipe readable, so serve returns at its next poll (within about a
// second) and the join ends. Only after the join may this thread touch children_. Servers still
// running are then stopped one by one.
TinysshdServer::~TinysshdServer() {
  if (acceptor_.joinable()) {
    (void)!::write(stopWrite_.get(), "x", 1);
    acceptor_.join();
  }
  for (pid_t pid : children_) stopProgram(pid);
}

testing::AssertionResult TinysshdServer::start() {
  std::string why;
  // shellUser may create the account. An empty name means it failed, and `why` holds the reason
  // for the test to report.
  user_ = shellUser(&why).name;
  if (user_.empty()) return testing::AssertionFailure() << why;

  const std::string keys = dir_ / "keys";
  if (runProgram({makekeyPath, "-q", keys}) != 0) {
    return testing::AssertionFailure() << "tinysshd-makekey cannot make the host key";
  }
  // The first line printkey writes is the known_hosts key text. ssh-keygen reads it back from
  // standard input ("-f -"). Its first field is the bit count and its second the fingerprint: "256
  // SHA256:abc no comment (ED25519)" gives bits "256" and fingerprint "SHA256:abc".
  hostKeyText_ = firstLine(runWithInput({printkeyPath, keys}).captured);
  // "256 SHA256:... no comment (ED25519)"
  std::istringstream fields(runWithInput({"ssh-keygen", "-l", "-f", "-"}, hostKeyText_ + "\n").captured);
  std::string bits;
  fields >> bits >> hostKeyFingerprint_;
  // rfind(prefix, 0) is a starts-with test, so either value lacking its prefix fails start.
  if (hostKeyText_.rfind("ssh-ed25519 ", 0) != 0 || hostKeyFingerprint_.rfind("SHA256:", 0) != 0) {
    return testing::AssertionFailure() << "cannot read the host key: \"" << hostKeyText_ << "\", \""
                                       << hostKeyFingerprint_ << "\"";
  }

  // Every tinysshd gets this one descriptor as its error stream. O_APPEND makes their lines add to
  // the file rather than overwrite each other.
  log_.reset(::open((dir_ / "tinysshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log_) return testing::AssertionFailure() << "cannot open the tinysshd log";
  int pipeFds[2];
  // The pipe only wakes serve's poll. O_CLOEXEC keeps both ends out of the tinysshd processes.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return testing::AssertionFailure() << "pipe2 failed";
  stopRead_.reset(pipeFds[0]);
  stopWrite_.reset(pipeFds[1]);

  listener_.reset(loopbackSocket({.backlog = 64}, &port_));
  if (!listener_) return testing::AssertionFailure() << "cannot listen on 127.0.0.1";
  // The thread starts last, once every field serve reads has been set. If start fails before this
  // point, the destructor's join is skipped.
  acceptor_ = std::thread([this] { serve(); });
  return testing::AssertionSuccess();
}

void TinysshdServer::serve() {
  const std::string keys = dir_ / "keys";
  for (;;) {
    // Finished servers are reaped as the loop goes round; none is waited for.
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [](pid_t pid) {
                                     int status = 0;
                                     // WNOHANG returns the pid only for a child that has ended, so
                                     // only those are dropped from the list.
                                     return ::waitpid(pid, &status, WNOHANG) == pid;
                                   }),
                    children_.end());
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    // Bounded, so that children are reaped even while nobody connects.
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    // The stop pipe is checked before the listener, so a pending connection never delays shutdown.
    if (fds[1].revents != 0) return;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const sshexec::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    const pid_t pid = spawnProgram({tinysshdPath, "-v", keys}, {}, conn.get(), conn.get(), log_.get());
    // When spawning fails, the connection is closed with conn and nothing is recorded.
    if (pid > 0) children_.push_back(pid);
  }
}

std::string TinysshdServer::log() const { return readFile(dir_ / "tinysshd.log"); }

}  // namespace kxtest
