// Cancellation as a host application uses it: the built kx-ssh binary sent
// SIGTERM (SIGINT, SIGHUP) in each phase of a run. In every phase it answers
// with exactly one response line, within 1 s of the signal, whose error ends
// in "kx-ssh: canceled by SIG..." (the context's error, wrapped): while it
// reads a request from a host that never closes its input, while it lists
// the keys of an agent that never answers, while it dials a port whose
// connects never complete, in the handshake with a silent server, while it
// waits for a known-hosts lock held elsewhere, while it waits for a session
// that is never opened, and while the command runs. A cancelled command is
// killed (OpenSSH, normal user: its marker never appears), a requested
// recording is finalised, the known-hosts file stays whole. A second signal
// ends the process at once; normalize_key finishes, then answers canceled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sshexec/codec/base64.h"
#include "support/kx_process.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/scripted_exec.h"
#include "support/servers/scripted.h"
#include "support/servers/shared_sshd.h"
#include "support/servers/tcp_sshd.h"
#include "support/shell_user.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kxtest::KxChild;
using kxtest::readFile;

// Every phase answers well within this after the signal.
constexpr auto answerBound = 1s;
// How long a test waits for the helper to reach a phase.
constexpr std::chrono::milliseconds phaseLimit = 20s;

std::string decoded(const json& member) {
  std::string out;
  EXPECT_FALSE(sshexec::base64Decode(member.get<std::string>(), out));
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The lines of a recording, each parsed; a line that is not JSON fails.
std::vector<json> castLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

// A whole recording of `command` that holds at least the header and the
// command echo.
void expectFinalisedRecording(const std::string& text, const std::string& command) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = castLines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0]["version"], 2);
  EXPECT_EQ(lines[1][1], "i");
  EXPECT_EQ(lines[1][2], "$ " + command + "\r\n");
}

// Waits until the helper watches for signals and `inPhase` holds, sends
// `signal`, and checks the answer: one whole JSON line with exactly
// `error`, within answerBound of the signal, and exit status 0. Returns the
// response.
json cancelIn(KxChild& kx, const std::function<bool()>& inPhase, const std::string& error, int signal = SIGTERM) {
  // Watching first: a child not yet past exec still holds the test's own
  // descriptors.
  EXPECT_TRUE(kxtest::waitUntil([&] { return kxtest::watchesSignals(kx.pid()) && inPhase(); }, phaseLimit))
      << "the helper never reached the phase";
  kx.signal(signal);
  kx.readLine(10s);
  const int status = kx.finish(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(kx.output().find('\n'), kx.output().size() - 1) << "exactly one line: " << kx.output();
  const json resp = kx.response();
  EXPECT_EQ(resp.value("error", ""), error) << kx.output();
  EXPECT_LT(kx.signalToLine(), answerBound);
  return resp;
}

// An exec request for 127.0.0.1:`port` under `dir`, with the scripted
// servers' client key; a time limit no test reaches.
json execRequest(int port, const kxtest::ScratchDir& dir, const std::string& command = "true") {
  return json{{"op", "exec"},
              {"host", "127.0.0.1"},
              {"port", port},
              {"user", "tester"},
              {"command", command},
              {"timeoutS", 60},
              {"knownHostsPath", dir / "known_hosts"},
              {"privateKeyB64", sshexec::base64Encode(kxtest::scriptedClientKey())}};
}

TEST(Cancel, EachSignalEndsTheReadOfARequestWhoseInputStaysOpen) {
  const struct {
    int signal;
    const char* name;
  } rows[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KxChild kx;
    // A whole request, but the input is never closed: the helper reads to
    // the end of its input.
    ASSERT_TRUE(kx.start(R"({"op":"exec","host":"127.0.0.1"})", {.closeStdin = false}));
    cancelIn(kx, [] { return true; },
             std::string("kx-ssh: read request: kx-ssh: canceled by ") + row.name, row.signal);
  }
}

TEST(Cancel, EndsTheKeyListingOfAnAgentThatNeverAnswers) {
  int pair[2];
  ASSERT_TRUE(kxtest::cloexecSocketPair(AF_UNIX, SOCK_STREAM, pair));
  kxtest::ScratchDir dir;
  json req = execRequest(kxtest::closedPort(), dir);
  req["agentFD"] = pair[1];
  KxChild kx;
  ASSERT_TRUE(kx.start(req.dump(), {.inheritFd = pair[1]}));
  ::close(pair[1]);
  const auto listingAsked = [&] {
    pollfd p{pair[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  cancelIn(kx, listingAsked, "kx-ssh: agent offered no signer: kx-ssh: canceled by SIGTERM");
  ::close(pair[0]);
  EXPECT_FALSE(exists(dir / "known_hosts"));
}

TEST(Cancel, EndsADialThatNeverCompletesWithTheRecordingFinalised) {
  kxtest::FullBacklogListener full;
  ASSERT_NE(full.port(), 0) << "the listener's queue never filled";
  kxtest::ScratchDir dir;
  json req = execRequest(full.port(), dir, "uptime");
  req["returnCast"] = true;
  KxChild kx;
  ASSERT_TRUE(kx.start(req.dump()));
  const json resp = cancelIn(kx, [&] { return kxtest::holdsFile(kx.pid(), "socket:["); },
                             "sshexec: sshexec: command timed out during dial: kx-ssh: canceled by SIGTERM");
  expectFinalisedRecording(decoded(resp["castB64"]), "uptime");
  EXPECT_EQ(resp["hostKeyFp"], "");
}

TEST(Cancel, EndsTheHandshakeWithASilentServer) {
  kxtest::ScriptedServer server(kxtest::Behaviour::silent);
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  KxChild kx;
  ASSERT_TRUE(kx.start(execRequest(server.port(), dir).dump()));
  // Accepted: the helper's connect has completed, the handshake is next.
  cancelIn(kx, [&] { return server.connections() > 0; },
           "sshexec: sshexec: command timed out during handshake: kx-ssh: canceled by SIGTERM");
  EXPECT_FALSE(exists(dir / "known_hosts"));
}

TEST(Cancel, EndsTheWaitForASessionThatIsNeverOpenedAndKeepsTheRecordWhole) {
  kxtest::ScriptedServer server(kxtest::Behaviour::channelOpenUnanswered);
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  json req = execRequest(server.port(), dir, "uptime");
  req["recordPath"] = dir / "run.cast";
  KxChild kx;
  ASSERT_TRUE(kx.start(req.dump()));
  const json resp = cancelIn(kx, [&] { return server.sawChannelOpen(); },
                             "sshexec: open session: kx-ssh: canceled by SIGTERM");
  // The key was recorded after authentication, before the session: whole.
  EXPECT_EQ(resp["newHostKey"], true);
  EXPECT_EQ(resp["hostKeyFp"], server.hostKeyFingerprint());
  EXPECT_EQ(readFile(dir / "known_hosts"), server.hostID() + " " + server.hostKeyLine() + "\n");
  EXPECT_EQ(resp["recording"], dir / "run.cast");
  expectFinalisedRecording(readFile(dir / "run.cast"), "uptime");
  EXPECT_FALSE(server.sawExecRequest());
}

// The phases that need a real OpenSSH server; it logs in the /bin/sh user.
class CancelSshd : public kxtest::SharedSshd<CancelSshd> {
 public:
  static testing::AssertionResult startServer(kxtest::TcpSshd& server) {
    return server.start("ed25519", {}, kxtest::Login::shellUser);
  }

 protected:
  json request(const std::string& command) const {
    return json{{"op", "exec"},
                {"host", "127.0.0.1"},
                {"port", sshd_->port()},
                {"user", sshd_->user()},
                {"command", command},
                {"timeoutS", 60},
                {"knownHostsPath", dir_ / "known_hosts"},
                {"privateKeyB64", sshexec::base64Encode(sshd_->userPrivateKey())}};
  }

  kxtest::ScratchDir dir_;
};

TEST_F(CancelSshd, EndsTheWaitForAKnownHostsLockHeldElsewhere) {
  const std::string lockPath = dir_ / "known_hosts.lock";
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  KxChild kx;
  ASSERT_TRUE(kx.start(request("touch " + (dir_ / "ran")).dump()));
  cancelIn(kx, [&] { return kxtest::holdsFile(kx.pid(), lockPath); },
           "sshexec: sshexec: command timed out during handshake: kx-ssh: canceled by SIGTERM");
  ::close(held);
  EXPECT_FALSE(exists(dir_ / "known_hosts"));
  EXPECT_FALSE(exists(dir_ / "ran"));
}

TEST_F(CancelSshd, KillsTheRunningCommandAndFinalisesItsRecording) {
  // The command writes into a directory only the login user and root can
  // write.
  std::string why;
  const kxtest::ShellUser user = kxtest::shellUser(&why);
  ASSERT_FALSE(user.name.empty()) << why;
  const std::string marks = dir_ / "marks";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(marks.c_str(), 0700), 0);
  ASSERT_EQ(::chown(marks.c_str(), user.uid, user.gid), 0);

  const std::string command = "touch " + marks + "/started; echo begun; sleep 2; touch " + marks + "/marker";
  json req = request(command);
  req["recordPath"] = dir_ / "run.cast";
  KxChild kx;
  ASSERT_TRUE(kx.start(req.dump()));
  const json resp = cancelIn(kx, [&] { return exists(marks + "/started"); },
                             "sshexec: sshexec: command timed out: kx-ssh: canceled by SIGTERM");
  EXPECT_EQ(resp["stdout"], "");
  EXPECT_EQ(resp["recording"], dir_ / "run.cast");
  expectFinalisedRecording(readFile(dir_ / "run.cast"), command);
  EXPECT_EQ(readFile(dir_ / "known_hosts"),
            "127.0.0.1:" + std::to_string(sshd_->port()) + " " + sshd_->hostKeyText() + "\n");
  // sshd signals the session's process group: the command never gets to
  // its marker, which it would write 2 s after it began.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(exists(marks + "/marker"));
}

TEST(Cancel, ASecondSignalEndsTheProcessAtOnce) {
  KxChild kx;
  // Nobody reads the response, so the answer to the first signal waits in
  // its write.
  ASSERT_TRUE(kx.start(R"({"op":"exec"})", {.closeStdin = false, .stdoutFull = true}));
  ASSERT_TRUE(kxtest::waitUntil([&] { return kxtest::watchesSignals(kx.pid()); }, phaseLimit));
  kx.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::waitpid(kx.pid(), nullptr, WNOHANG), 0) << "the first signal alone ended the process";
  kx.signal(SIGINT);
  const auto signalled = KxChild::Clock::now();
  const int status = kx.finish(10s, /*drain=*/false);
  EXPECT_LT(KxChild::Clock::now() - signalled, answerBound);
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// CPU time the process has used, from /proc/<pid>/stat.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long long ticks = 0;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(Cancel, NormalizeKeyFinishesItsWorkThenAnswersCanceled) {
  kxtest::ScratchDir dir;
  // Enough bcrypt rounds that the decryption takes a second or so.
  ASSERT_EQ(kxtest::runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-a", "50", "-N", "pass", "-f", dir / "key"}),
            0);
  const json req = {{"op", "normalize_key"},
                    {"passphrase", "pass"},
                    {"privateKeyB64", sshexec::base64Encode(readFile(dir / "key"))}};
  KxChild kx;
  ASSERT_TRUE(kx.start(req.dump()));
  // Deriving the key: the request was read long ago.
  ASSERT_TRUE(kxtest::waitUntil([&] { return cpuTime(kx.pid()) >= 100ms; }, phaseLimit));
  kx.signal(SIGTERM);
  kx.readLine(30s);
  const int status = kx.finish(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const json resp = kx.response();
  EXPECT_EQ(resp.value("error", ""), "kx-ssh: canceled by SIGTERM") << kx.output();
  EXPECT_FALSE(resp.contains("normalizedKeyB64"));
}

}  // namespace
