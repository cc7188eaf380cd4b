// The sshd fixture.
#include "support/servers/sshd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/ssh_agent.h"

namespace kxtest {
namespace {

constexpr const char* sshdPath = "/usr/sbin/sshd";
constexpr const char* privsepDir = "/run/sshd";

}  // namespace

// The checks run in order and the first that fails names the reason; an empty string means the
// fixture can run here. Off Linux the early return skips the other two checks.
std::string TestSshd::unavailableReason() {
#ifndef __linux__
  return "the sshd fixture is set up for Linux only";
#endif
  if (::access(sshdPath, X_OK) != 0) return std::string(sshdPath) + " is not installed";
  if (::geteuid() != 0) return "sshd's privilege separation needs root";
  return {};
}

// Each process connect() started is handed to stopProgram, in the order connect() started them.
TestSshd::~TestSshd() {
  for (pid_t pid : children_) stopProgram(pid);
}

// Must run before any connect(): each later sshd reads this host key, key list and configuration
// from the scratch directory.
testing::AssertionResult TestSshd::prepare(const std::vector<std::string>& authorizedKeys) {
  // sshd insists on its privilege separation directory, which a service
  // manager would normally create.
  if (::mkdir(privsepDir, 0755) != 0 && errno != EEXIST) {
    return testing::AssertionFailure() << "cannot create " << privsepDir;
  }
  // A failed key pair is reported with makeKeyPair's own message, unchanged.
  if (auto made = makeKeyPair((dir_ / "host_ed25519"), "ed25519", "host"); !made) return made;
  {
    // The inner scope closes the key list before the configuration that names it is written.
    std::ofstream keys((dir_ / "authorized_keys"));
    for (const std::string& line : authorizedKeys) keys << line << "\n";
  }
  // PidFile none keeps the sshd processes, one per connection, from writing a shared pid file.
  std::ofstream config((dir_ / "sshd_config"));
  config << "HostKey " << (dir_ / "host_ed25519") << "\n"
         << "AuthorizedKeysFile " << (dir_ / "authorized_keys") << "\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin prohibit-password\n"
         << "PidFile none\n"
         << "LogLevel QUIET\n";
  if (!config) return testing::AssertionFailure() << "cannot write the sshd configuration";
  return testing::AssertionSuccess();
}

// sv[1] becomes the server's side. The parent's copy is closed so that once sshd exits, our end
// sv[0] reads EOF.
int TestSshd::connect() {
  int sv[2] = {-1, -1};
  if (!cloexecSocketPair(AF_UNIX, SOCK_STREAM, sv)) return -1;
  const pid_t pid = spawnProgram({sshdPath, "-i", "-f", (dir_ / "sshd_config")}, {}, sv[1], sv[1]);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    // On a failed spawn both ends are closed, so -1 leaves no descriptor behind.
    return -1;
  }
  // Recorded so the destructor can stop this process.
  children_.push_back(pid);
  return sv[0];
}

}  // namespace kxtest
