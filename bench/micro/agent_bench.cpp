// Cost of the agent-backed signer against a real ssh-agent: taking over a
// descriptor and listing keys, one signature through the proxy, and the
// same signature asked of the agent directly (the proxy's baseline).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sshexec/keys/agent.h"
#include "sshexec/codec/base64.h"

// Measures signing through a real ssh-agent. On first use, agent() builds one Agent: it spawns
// ssh-agent on a socket in a temporary directory, waits until the socket accepts, creates and adds
// an ed25519 key, and keeps that key's public blob. Each benchmark skips itself when the agent is
// not ready. Requests are framed by putU32, putString and signFrame, and exchange sends them and
// drains the reply. The agent is killed and its directory removed when the static Agent is
// destroyed at exit.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The char pointers point into argv's own strings, so argv is taken by value and stays alive until
// posix_spawnp returns. Standard output and error go to /dev/null, and -1 means the spawn failed.
pid_t spawn(std::vector<std::string> argv, const std::string& extraEnv = {}) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  std::string extra = extraEnv;
  // extraEnv, when given, is placed ahead of the inherited environment.
  if (!extra.empty()) envp.push_back(extra.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// True only when the child was spawned, reaped, and exited with status 0.
bool run(std::vector<std::string> argv, const std::string& extraEnv = {}) {
  const pid_t pid = spawn(std::move(argv), extraEnv);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One ssh-agent holding one fresh ed25519 key, for the whole program.
class Agent {
 public:
  // Each step returns early on failure and leaves ready_ false. The destructor still kills
  // whatever process was spawned and removes the directory.
  Agent() {
    char dir[] = "/tmp/kx-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    socket_ = dir_ + "/agent.sock";
    pid_ = spawn({"ssh-agent", "-D", "-a", socket_});
    // ssh-agent creates its socket some time after the spawn returns, so connect is retried every
    // 10 ms for up to 20 s.
    const auto until = std::chrono::steady_clock::now() + 20s;
    int fd = -1;
    while ((fd = connect()) < 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (fd < 0) return;
    close(fd);
    const std::string key = dir_ + "/k";
    if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", key})) return;
    if (!run({"ssh-add", "-q", key}, "SSH_AUTH_SOCK=" + socket_)) return;
    std::ifstream pub(key + ".pub");
    std::string type, b64;
    pub >> type >> b64;
    // A true result from base64Decode is taken as failure, so the agent is left not ready.
    if (sshexec::base64Decode(b64, blob_)) return;
    ready_ = true;
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool ready() const { return ready_; }
  const std::string& blob() const { return blob_; }

  // Returns a connected descriptor that the caller must close, or -1. A socket path longer than
  // sun_path is truncated.
  int connect() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  std::string dir_, socket_, blob_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A function-local static, built on the first call and shared by all benchmarks.
Agent& agent() {
  static Agent a;
  return a;
}

// Big-endian: 150 becomes the bytes 00 00 00 96.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// The request is the type byte, the key blob, 150 bytes of data and a zero u32, each string
// prefixed by its length. For a blob of B bytes, the body is 1+4+B+4+150+4 bytes, and the whole
// body is wrapped in one more length prefix.
std::string signFrame(const std::string& blob) {
  std::string req(1, '\x0d');
  putString(req, blob);
  putString(req, std::string(150, 'd'));  // about a user-auth request's size
  putU32(req, 0);
  std::string out;
  putString(out, req);
  return out;
}

#ifdef MSG_NOSIGNAL
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0;
#endif

// One request and its whole reply, blocking.
bool exchange(int fd, const std::string& frame) {
  if (send(fd, frame.data(), frame.size(), noSignal) != static_cast<ssize_t>(frame.size())) return false;
  char head[4];
  if (recv(fd, head, 4, MSG_WAITALL) != 4) return false;
  // The reply length is big-endian and covers the body only.
  const uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(head[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 8 |
                       static_cast<unsigned char>(head[3]);
  // The body is read and dropped; only its complete arrival counts as success.
  std::string body(len, '\0');
  return recv(fd, body.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

// Take over a descriptor, list the keys, close: what every agent exec pays
// before connecting.
void BM_AgentSignerWithTimeout(benchmark::State& state) {
  if (!agent().ready()) return state.SkipWithError("no ssh-agent");
  for (auto _ : state) {
    // The fresh connection is handed over each round, so each round pays for connecting, listing
    // the keys and closing.
    auto made = sshexec::agentSignerWithTimeout(agent().connect(), 10s);
    if (!made) return state.SkipWithError(made.error().message().c_str());
    if (made->conn.close()) return state.SkipWithError("close failed");
  }
}
BENCHMARK(BM_AgentSignerWithTimeout)->Unit(benchmark::kMicrosecond);

// One proxy life as libssh uses it: start, list, sign, stop.
void BM_ProxySign(benchmark::State& state) {
  if (!agent().ready()) return state.SkipWithError("no ssh-agent");
  // The timeout is set long enough that it does not expire during the run.
  auto made = sshexec::agentSignerWithTimeout(agent().connect(), 3600s);
  if (!made) return state.SkipWithError(made.error().message().c_str());
  sshexec::AgentConn& conn = made->conn;
  std::string list;
  putString(list, "\x0b");
  const std::string sign = signFrame(agent().blob());
  for (auto _ : state) {
    auto end = conn.startProxy(sshexec::Deadline::max());
    if (!end) return state.SkipWithError(end.error().message().c_str());
    if (!exchange(end->get(), list) || !exchange(end->get(), sign)) {
      return state.SkipWithError("exchange failed");
    }
    end->reset();
    if (conn.stopProxy()) return state.SkipWithError("proxy failed");
  }
}
BENCHMARK(BM_ProxySign)->Unit(benchmark::kMicrosecond);

// The same signature asked of the agent directly.
void BM_DirectSign(benchmark::State& state) {
  if (!agent().ready()) return state.SkipWithError("no ssh-agent");
  // One connection is reused for every round, so this figure leaves out the connect that the proxy
  // path pays.
  const int fd = agent().connect();
  const std::string sign = signFrame(agent().blob());
  for (auto _ : state) {
    if (!exchange(fd, sign)) return state.SkipWithError("exchange failed");
  }
  close(fd);
}
BENCHMARK(BM_DirectSign)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
