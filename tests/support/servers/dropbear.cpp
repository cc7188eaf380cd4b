// The loopback Dropbear fixture.
#include "support/servers/dropbear.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "sshexec/base/unique_fd.h"
#include "support/posix.h"
#include "support/servers/tcp_sshd.h"
#include "support/shell_user.h"

namespace kxtest {
namespace {

constexpr const char* dropbearPath = "/usr/sbin/dropbear";
constexpr const char* dropbearkeyPath = "/usr/bin/dropbearkey";

bool acceptsOn(int port) {
  const sshexec::UniqueFd fd(cloexecSocket(AF_INET, SOCK_STREAM));
  if (!fd) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

// True once `pid` has ended (it is reaped then).
bool hasEnded(pid_t pid) {
  int status = 0;
  // WNOHANG returns 0 while the child runs; once it returns pid the child has been reaped, so it
  // must not be stopped or waited for again.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::string DropbearServer::unavailableReason() {
#ifndef __linux__
  // Off Linux this returns before the checks below.
  return "the Dropbear fixture is set up for Linux only";
#endif
  for (const char* path : {dropbearPath, dropbearkeyPath}) {
    if (::access(path, X_OK) != 0) {
      return std::string(path) + " is not installed (Debian package dropbear-bin; scripts/install-deps.sh)";
    }
  }
  // Dropbear needs root so that it can start a session as the shell user.
  if (::geteuid() != 0) return "Dropbear needs root to log in the test user";
  return {};
}

DropbearServer::~DropbearServer() { stopProgram(pid_); }

testing::AssertionResult DropbearServer::start(const std::vector<std::string>& hostKeyTypes,
                                               const std::string& banner) {
  std::string why;
  // shellUser leaves the name empty and fills `why` when no suitable user exists.
  user_ = shellUser(&why).name;
  if (user_.empty()) return testing::AssertionFailure() << why;

  // -F keeps Dropbear in the foreground so pid_ is the server itself, -E logs to stderr instead of
  // syslog, -s refuses password logins, and -P names the pid file inside the scratch directory.
  std::vector<std::string> argv = {dropbearPath, "-F", "-E", "-s", "-P", dir_ / "dropbear.pid"};
  for (const std::string& type : hostKeyTypes) {
    const std::string path = dir_ / ("host_" + type);
    if (runProgram({dropbearkeyPath, "-t", type, "-f", path}) != 0) {
      return testing::AssertionFailure() << "dropbearkey cannot make a " << type << " key";
    }
    // "Public key portion is:", "<algorithm> <base64> <comment>",
    // "Fingerprint: SHA256:...".
    const RunResult shown = runWithInput({dropbearkeyPath, "-y", "-f", path});
    std::istringstream lines(shown.captured);
    HostKey key;
    // Picks two lines out of the dropbearkey output: the key line, with its trailing comment
    // dropped (for example "ssh-ed25519 AAAA… root@host" becomes "ssh-ed25519 AAAA…"), and the
    // field after "Fingerprint:".
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string first, second;
      fields >> first >> second;
      if (first == "Fingerprint:") {
        key.fingerprint = second;
      } else if (first.rfind("ssh-", 0) == 0 || first.rfind("ecdsa-", 0) == 0) {
        key.text = first + " " + second;
      }
    }
    // Fails when dropbearkey exited badly or either line was not found.
    if (shown.status != 0 || key.text.empty() || key.fingerprint.empty()) {
      return testing::AssertionFailure() << "dropbearkey -y did not show the " << type << " key: "
                                         << shown.captured;
    }
    // A type listed twice overwrites its map entry and passes -r twice.
    hostKeys_[type] = key;
    argv.insert(argv.end(), {"-r", path});
  }
  if (!banner.empty()) {
    writeFile(dir_ / "banner", banner, 0644);
    argv.insert(argv.end(), {"-b", dir_ / "banner"});
  }

  // Opened once and appended to across all attempts; log() reads this file back for the failure
  // messages.
  const sshexec::UniqueFd logFile(::open((dir_ / "dropbear.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!logFile) return testing::AssertionFailure() << "cannot open the Dropbear log";
  // The port is free when chosen but may be taken before Dropbear binds it;
  // Dropbear then exits, and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // closedPort returns 0 when no port could be found.
    port_ = closedPort();
    if (port_ == 0) return testing::AssertionFailure() << "no free loopback port";
    std::vector<std::string> args = argv;
    args.insert(args.end(), {"-p", "127.0.0.1:" + std::to_string(port_)});
    pid_ = spawnProgram(args, {}, -1, -1, logFile.get());
    if (pid_ < 0) return testing::AssertionFailure() << "cannot start dropbear";
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < until) {
      // Polls every 10 ms for up to 20 s; on success pid_ is the running server that the
      // destructor will stop.
      if (acceptsOn(port_)) return testing::AssertionSuccess();
      // hasEnded reaps the child, so an exited Dropbear (typically because the port was taken) is
      // not left as a zombie.
      ended = hasEnded(pid_);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but not listening: stopped by the destructor.
    if (!ended) {
      // pid_ is kept, so the destructor stops and reaps the unresponsive server.
      return testing::AssertionFailure() << "dropbear did not come up on port " << port_ << ":\n" << log();
    }
    // The child is already reaped, so pid_ is cleared before the next attempt.
    pid_ = -1;
  }
  // Reached after five attempts in which Dropbear exited each time.
  return testing::AssertionFailure() << "dropbear could not listen:\n" << log();
}

std::string DropbearServer::hostKeyText(const std::string& type) const {
  const auto it = hostKeys_.find(type);
  // A type not given to start yields an empty string, not an error.
  return it == hostKeys_.end() ? std::string() : it->second.text;
}

std::string DropbearServer::hostKeyFingerprint(const std::string& type) const {
  const auto it = hostKeys_.find(type);
  return it == hostKeys_.end() ? std::string() : it->second.fingerprint;
}

std::string DropbearServer::log() const { return readFile(dir_ / "dropbear.log"); }

}  // namespace kxtest
