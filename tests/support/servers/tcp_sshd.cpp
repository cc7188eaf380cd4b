// The loopback sshd fixture and the silent listener.
#include "support/servers/tcp_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "sshexec/trust/hostkey.h"
#include "support/posix.h"
#include "support/servers/sshd.h"
#include "support/shell_user.h"
#include "support/ssh_agent.h"

namespace kxtest {
namespace {

constexpr const char* sshdPath = "/usr/sbin/sshd";
// sshd requires this privilege separation directory; start() creates it when it is missing.
constexpr const char* privsepDir = "/run/sshd";

bool connectsTo(int port) {
  const int fd = cloexecSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Narrowed to 16 bits in network order: port 2222 is sent as the bytes 0x08 0xAE.
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  ::close(fd);
  return ok;
}

// Gives an empty string when the file is missing or empty, since getline then leaves `line` empty.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// Same conditions as the socketpair fixture: both need the sshd binary and root.
std::string TcpSshd::unavailableReason() { return TestSshd::unavailableReason(); }

TcpSshd::~TcpSshd() { stopProgram(pid_); }

// loginName_ is set only by start() with Login::shellUser; otherwise the effective user's name is
// looked up.
std::string TcpSshd::user() const {
  if (!loginName_.empty()) return loginName_;
  // getpwuid_r, not getpwuid: tests ask from several threads at once, and
  // getpwuid hands every caller the same static record.
  for (std::size_t size = 4096; size <= (1u << 20); size *= 2) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* pw = nullptr;
    const int code = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &pw);
    if (code == ERANGE) continue;
    if (code != 0 || pw == nullptr) break;
    return pw->pw_name;
  }
  return "root";
}

testing::AssertionResult TcpSshd::start(const std::string& hostKeyType,
                                        const std::vector<std::string>& extraConfig, Login login) {
  if (::mkdir(privsepDir, 0755) != 0 && errno != EEXIST) {
    return testing::AssertionFailure() << "cannot create " << privsepDir;
  }
  if (login == Login::shellUser) {
    std::string why;
    loginName_ = shellUser(&why).name;
    if (loginName_.empty()) return testing::AssertionFailure() << why;
    // sshd reads the authorized keys as the login user: the directory must
    // let it pass and the file let it read (the private keys stay 0600).
    if (::chmod(dir_.path().c_str(), 0711) != 0) {
      return testing::AssertionFailure() << "cannot open " << dir_.path() << " to the login user";
    }
  }
  // The host key type is the caller's; the user key is always Ed25519.
  if (auto made = makeKeyPair(dir_ / "host_key", hostKeyType, "host"); !made) return made;
  if (auto made = makeKeyPair(dir_ / "user", "ed25519", "user"); !made) return made;
  {
    std::ofstream keys(dir_ / "authorized_keys");
    // The file is truncated and then holds just the user key's public line.
    keys << firstLine((dir_ / "user") + ".pub") << "\n";
  }
  if (::chmod((dir_ / "authorized_keys").c_str(), 0644) != 0) {
    return testing::AssertionFailure() << "cannot make the authorized keys readable";
  }

  // A free port for both families; the listener is released just before
  // sshd binds it.
  const int v4 = loopbackSocket({.backlog = 0}, &port_);
  if (v4 < 0) return testing::AssertionFailure() << "no free loopback port";
  const int v6 = loopbackSocket({.family = AF_INET6, .port = port_, .backlog = 0});
  ipv6_ = v6 >= 0;
  ::close(v4);
  if (v6 >= 0) ::close(v6);

  // The first launch presents only the generated host key.
  return launch({dir_ / "host_key"}, extraConfig);
}

// Keeps the port, the user key and the authorized keys. It only stops the process and launches
// again with new host key paths and extra lines.
testing::AssertionResult TcpSshd::restart(const std::vector<std::string>& hostKeys,
                                          const std::vector<std::string>& extraConfig) {
  stopProgram(pid_);
  pid_ = -1;
  return launch(hostKeys, extraConfig);
}

testing::AssertionResult TcpSshd::launch(const std::vector<std::string>& hostKeys,
                                         const std::vector<std::string>& extraConfig) {
  // The configuration is rewritten from scratch on every launch.
  std::ofstream config(dir_ / "sshd_config");
  config << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n";
  if (ipv6_) config << "ListenAddress ::1\n";
  for (const std::string& key : hostKeys) config << "HostKey " << key << "\n";
  config << "AuthorizedKeysFile " << (dir_ / "authorized_keys") << "\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PidFile none\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin prohibit-password\n"
         << "UseDNS no\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         // bash reads ~/.bashrc when sshd starts it as a top-level shell;
         // a nested level does not, so the machine's own start-up files
         // (which may take seconds) stay out of every command.
         << "SetEnv SHLVL=1\n"
         // Many helpers connect at once in the concurrency tests.
         << "MaxStartups 200\n"
         // Requests the server received show in the log (sshd.log).
         << "LogLevel DEBUG1\n";
  // Extra lines come after the defaults. sshd keeps the first value it reads for most keywords, so
  // an extra line cannot override a keyword written above.
  for (const std::string& line : extraConfig) config << line << "\n";
  // Closed before the check, so a failed flush also shows in the stream state.
  config.close();
  if (!config) return testing::AssertionFailure() << "cannot write the sshd configuration";

  // -D keeps sshd in the foreground, so pid_ is the listening daemon itself; -E sends its log to
  // sshd.log, which log() reads.
  pid_ = spawnProgram({sshdPath, "-D", "-E", dir_ / "sshd.log", "-f", dir_ / "sshd_config"});
  if (pid_ < 0) return testing::AssertionFailure() << "cannot start sshd";
  // Polls every 10 ms for up to 20 s, about 2000 tries. The first accepted TCP connect counts as
  // the server being up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (connectsTo(port_)) return testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::AssertionFailure() << "sshd did not come up on port " << port_;
}

// Appends rather than rewrites, so the user key written by start() stays authorized beside the new
// one.
testing::AssertionResult TcpSshd::authorize(const std::string& publicKeyLine) {
  std::ofstream keys(dir_ / "authorized_keys", std::ios::app);
  keys << publicKeyLine << "\n";
  keys.close();
  if (!keys) return testing::AssertionFailure() << "cannot extend the authorized keys";
  return testing::AssertionSuccess();
}

// Empty when sshd has not written the log file.
std::string TcpSshd::log() const {
  std::ifstream in(dir_ / "sshd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TcpSshd::userPrivateKey() const {
  std::ifstream in(dir_ / "user");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the first two whitespace-separated fields of the public key line and drops the "host"
// comment: "ssh-ed25519 AAAA... host" becomes "ssh-ed25519 AAAA...".
std::string TcpSshd::hostKeyText() const {
  std::istringstream fields(firstLine((dir_ / "host_key") + ".pub"));
  std::string type, b64;
  fields >> type >> b64;
  return type + " " + b64;
}

std::string TcpSshd::hostKeyFingerprint() const {
  auto key = sshexec::HostKey::parse(hostKeyText());
  // Empty when the key text does not parse.
  return key ? key->fingerprint() : std::string();
}

// Listens but never accepts. Clients complete the TCP handshake through the kernel's queue and
// then receive nothing; fd_ is negative when no socket could be made.
SilentListener::SilentListener() {
  fd_ = loopbackSocket({}, &port_);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

FullBacklogListener::FullBacklogListener() {
  int port = 0;
  // A backlog of 1 lets a few connects fill the accept queue, since nothing ever accepts.
  fd_ = loopbackSocket({.backlog = 1}, &port);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Connect until one no longer completes at once: the queue is full then,
  // and that probe is dropped again.
  for (int i = 0; i < 16; ++i) {
    const int c = cloexecSocket(AF_INET, SOCK_STREAM);
    if (c < 0) return;
    (void)::fcntl(c, F_SETFL, O_NONBLOCK);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      queued_.push_back(c);
      continue;
    }
    pollfd p{c, POLLOUT, 0};
    // A pending connect that becomes writable within 300 ms also counts as queued.
    if (errno == EINPROGRESS && ::poll(&p, 1, 300) == 1) {
      queued_.push_back(c);
      continue;
    }
    ::close(c);
    // port_ is set only here, once a probe stays pending. When all 16 probes complete, it keeps
    // its prior value.
    port_ = port;
    return;
  }
}

FullBacklogListener::~FullBacklogListener() {
  // The queued client sockets are closed before the listener.
  for (int c : queued_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

// Takes a free loopback port and releases it, so nothing listens there afterwards; returns 0 when
// no socket could be made.
int closedPort() {
  int port = 0;
  const int fd = loopbackSocket({.backlog = 0}, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

}  // namespace kxtest
