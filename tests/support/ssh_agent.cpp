// The ssh-agent fixture.
#include "support/ssh_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "sshexec/codec/base64.h"

namespace kxtest {

// -N "" gives an empty passphrase. RSA keys are sized at 2048 bits explicitly; other types take
// ssh-keygen's default size.
testing::AssertionResult makeKeyPair(const std::string& path, const std::string& type,
                                     const std::string& comment) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", path};
  if (type == "rsa") {
    argv.insert(argv.end(), {"-b", "2048"});
  }
  const int status = runProgram(argv);
  if (status != 0) return testing::AssertionFailure() << "ssh-keygen exited with " << status;
  return testing::AssertionSuccess();
}

SshAgent::~SshAgent() { stopProgram(pid_); }

testing::AssertionResult SshAgent::start() {
  socket_ = dir_ / "agent.sock";
  // Nobody can confirm the use of a key added with confirmation: the agent
  // refuses to sign with it at once.
  pid_ = spawnProgram({"ssh-agent", "-D", "-a", socket_}, {"SSH_ASKPASS_REQUIRE=never"});
  if (pid_ < 0) return testing::AssertionFailure() << "cannot start ssh-agent";
  // Polls every 10 ms for up to 20 s. A connect that succeeds proves the agent is listening, and
  // the probe is closed at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = connect();
    if (fd >= 0) {
      ::close(fd);
      return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::AssertionFailure() << "ssh-agent did not come up at " << socket_;
}

testing::AssertionResult SshAgent::addNewKey(const std::string& name, const std::string& type, bool confirm) {
  const std::string path = (dir_ / name);
  if (auto made = makeKeyPair(path, type, name + "@test"); !made) return made;
  std::vector<std::string> argv = {"ssh-add", "-q", path};
  // The flag goes right after the program name, so the command is "ssh-add -c -q <path>".
  if (confirm) argv.insert(argv.begin() + 1, "-c");
  // SSH_AUTH_SOCK directs ssh-add to this agent's socket.
  const int status = runProgram(argv, {"SSH_AUTH_SOCK=" + socket_});
  if (status != 0) return testing::AssertionFailure() << "ssh-add exited with " << status;
  return testing::AssertionSuccess();
}

int SshAgent::connect() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path; a longer path returns -1 instead of
  // being truncated. The memcpy below copies that NUL.
  if (socket_.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
  const int fd = cloexecSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string SshAgent::publicKeyLine(const std::string& name) const {
  // Only the first line of the .pub file is read.
  std::ifstream in((dir_ / name) + ".pub");
  std::string line;
  std::getline(in, line);
  return line;
}

std::string SshAgent::publicKeyBlob(const std::string& name) const {
  return readPublicKeyBlob((dir_ / name) + ".pub");
}

std::string readPublicKeyBlob(const std::string& pubPath) {
  std::ifstream in(pubPath);
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::string type, b64;
  // The line splits on whitespace: the first field is the key type, the second the base64 blob.
  // Any comment is ignored.
  fields >> type >> b64;
  std::string blob;
  // A true result from base64Decode is treated as a failure, giving an empty string.
  if (sshexec::base64Decode(b64, blob)) return {};
  return blob;
}

}  // namespace kxtest
