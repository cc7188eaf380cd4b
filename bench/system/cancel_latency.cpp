// The time from SIGTERM to kx-ssh's response line, in each phase a host
// may cancel it in: the request read, the agent's key listing, the dial,
// the handshake, the session open and the command. Each run starts the
// built kx-ssh, waits until it is in the phase, sends SIGTERM and times
// the line's arrival; the report gives the median, the fastest and the
// slowest of the runs per phase. The peers are the test fixtures: a
// listener whose connects never complete, a silent and a never-opening
// scripted server, and a throwaway OpenSSH sshd logging in the /bin/sh test
// user (root only; that phase is skipped without it).
//
//   build/bench/cancel_latency [runs]        # default 15 runs per phase
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sshexec/codec/base64.h"
#include "support/kx_process.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/scripted_exec.h"
#include "support/servers/scripted.h"
#include "support/servers/tcp_sshd.h"
#include "support/shell_user.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How one phase is set up: the request, what the child inherits, and the
// sign that it has reached the phase.
struct Setup {
  std::string request;
  kxtest::KxChild::Options options;
  std::function<bool(pid_t)> inPhase;
  std::function<void()> after;  // clean-up after each run, or none
};

json execRequest(int port, const std::string& knownHosts, const std::string& user, const std::string& key,
                 const std::string& command = "true") {
  return json{{"op", "exec"},      {"host", "127.0.0.1"},       {"port", port},
              {"user", user},      {"command", command},        {"timeoutS", 60},
              {"knownHostsPath", knownHosts}, {"privateKeyB64", sshexec::base64Encode(key)}};
}

// One run: milliseconds from SIGTERM to the line, or a negative number when
// the run went wrong (the reason printed).
double runOnce(const Setup& setup, const std::string& expectedStart) {
  kxtest::KxChild kx;
  if (!kx.start(setup.request, setup.options)) return -1;
  if (!kxtest::waitUntil([&] { return kxtest::watchesSignals(kx.pid()) && setup.inPhase(kx.pid()); }, 20s)) {
    std::fprintf(stderr, "never reached the phase\n");
    return -1;
  }
  kx.signal(SIGTERM);
  kx.readLine(10s);
  (void)kx.finish(10s);
  if (setup.after) setup.after();
  const std::string error = kx.response().value("error", "");
  if (error.rfind(expectedStart, 0) != 0 || error.find("canceled by SIGTERM") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer: %s\n", kx.output().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(kx.signalToLine()).count();
}

// Runs `runs` runs, each set up afresh by `makeRun`, and prints one row.
void report(const char* phase, const std::string& expectedStart, int runs, const std::function<Setup()>& makeRun) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double took = runOnce(makeRun(), expectedStart);
    if (took < 0) {
      std::printf("| %s | failed | | | |\n", phase);
      return;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("| %s | %d | %.2f ms | %.2f ms | %.2f ms |\n", phase, runs, median, ms.front(), ms.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  kxtest::ScratchDir dir;
  const std::string key = kxtest::scriptedClientKey();
  std::printf("| phase | runs | median | fastest | slowest |\n|---|---|---|---|---|\n");

  report("request read (input left open)", "kx-ssh: read request: ", runs, [] {
    return Setup{R"({"op":"exec"})", {.closeStdin = false}, [](pid_t) { return true; }, {}};
  });

  // A fresh socket pair per run, whose far end never answers: the child
  // takes its end over.
  report("agent key listing (agent never answers)", "kx-ssh: agent offered no signer: ", runs, [&] {
    auto pair = std::make_shared<std::array<int, 2>>();
    if (!kxtest::cloexecSocketPair(AF_UNIX, SOCK_STREAM, pair->data())) std::abort();
    json req = execRequest(kxtest::closedPort(), dir / "known_hosts-agent", "tester", key);
    req["agentFD"] = (*pair)[1];
    return Setup{req.dump(), {.inheritFd = (*pair)[1]},
                 [pair](pid_t) {
                   pollfd p{(*pair)[0], POLLIN, 0};
                   return ::poll(&p, 1, 0) == 1;
                 },
                 [pair] {
                   ::close((*pair)[0]);
                   ::close((*pair)[1]);
                 }};
  });

  kxtest::FullBacklogListener full;
  if (full.port() == 0) return 1;
  report("dial (connect never completes)", "sshexec: sshexec: command timed out during dial: ", runs, [&] {
    return Setup{execRequest(full.port(), dir / "known_hosts-dial", "tester", key).dump(),
                 {},
                 [](pid_t pid) { return kxtest::holdsFile(pid, "socket:["); },
                 {}};
  });

  // A fresh scripted server per run, so that what it saw is this run's.
  const auto scripted = [](kxtest::Behaviour behaviour) {
    auto server = std::make_shared<kxtest::ScriptedServer>(behaviour);
    if (!server->start()) std::abort();
    return server;
  };
  report("handshake (silent server)", "sshexec: sshexec: command timed out during handshake: ", runs, [&] {
    auto server = scripted(kxtest::Behaviour::silent);
    return Setup{execRequest(server->port(), dir / "known_hosts-handshake", "tester", key).dump(),
                 {},
                 [server](pid_t) { return server->connections() > 0; },
                 {}};
  });
  report("session open (never answered)", "sshexec: open session: ", runs, [&] {
    auto server = scripted(kxtest::Behaviour::channelOpenUnanswered);
    return Setup{execRequest(server->port(), dir / "known_hosts-session", "tester", key).dump(),
                 {},
                 [server](pid_t) { return server->sawChannelOpen(); },
                 {}};
  });

  if (const std::string why = kxtest::TcpSshd::unavailableReason(); !why.empty()) {
    std::printf("| command | skipped: %s | | | |\n", why.c_str());
    return 0;
  }
  kxtest::TcpSshd sshd;
  if (!sshd.start("ed25519", {}, kxtest::Login::shellUser)) return 1;
  std::string why;
  const kxtest::ShellUser user = kxtest::shellUser(&why);
  if (user.name.empty()) return 1;
  const std::string marks = dir / "marks";
  if (::chmod(dir.path().c_str(), 0711) != 0 || ::mkdir(marks.c_str(), 0700) != 0 ||
      ::chown(marks.c_str(), user.uid, user.gid) != 0) {
    return 1;
  }
  report("command (sleep 30)", "sshexec: sshexec: command timed out: ", runs, [&] {
    ::unlink((marks + "/started").c_str());
    return Setup{execRequest(sshd.port(), dir / "known_hosts-command", sshd.user(), sshd.userPrivateKey(),
                             "touch " + marks + "/started; sleep 30")
                     .dump(),
                 {},
                 [marks](pid_t) { return ::access((marks + "/started").c_str(), F_OK) == 0; },
                 {}};
  });
  return 0;
}
