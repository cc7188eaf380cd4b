// Interoperation: the built kx-ssh binary, driven as the host application
// drives it (one JSON request on standard input, one response line), against
// the SSH servers users run: OpenSSH sshd, Dropbear and tinysshd, each on
// loopback and logging in the /bin/sh test user. For every client key type
// a server takes: the command's output and exit status, its host key trusted
// on first use and verified under "strict", and the refusal of a key it does
// not know. Then what differs between the servers in ways a user meets (what
// a time-out and a cancel stop among them), and the error that names both
// sides' algorithms when they share none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sshexec/codec/base64.h"
#include "support/kx_process.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/servers/dropbear.h"
#include "support/servers/shared_sshd.h"
#include "support/servers/tcp_sshd.h"
#include "support/servers/tinysshd.h"
#include "support/shell_user.h"
#include "support/shell_user_keys.h"
#include "support/ssh_agent.h"

namespace {

using json = nlohmann::json;
using kxtest::readFile;

// The client key fixtures of tests/data/keys (each with its .pub): every
// form a user may hold, by key type.
const std::vector<std::string> rsaKeys = {"openssl-pkcs1-rsa", "openssh-rsa"};
const std::vector<std::string> ecdsaKeys = {"openssh-ecdsa256", "openssh-ecdsa384", "openssh-ecdsa521"};
const std::vector<std::string> ed25519Keys = {"openssh-ed25519", "openssl-pkcs8-ed25519"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

std::string keyFile(const std::string& name) { return std::string(KX_TEST_DATA_DIR) + "/keys/" + name; }
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
std::string publicKeyLine(const std::string& name) { return firstLine(readFile(keyFile(name) + ".pub")); }

// "SHA256:..." of an OpenSSH public key line, as `ssh-keygen -l` prints it.
std::string sshKeygenFingerprint(const std::string& publicKey) {
  std::istringstream fields(kxtest::runWithInput({"ssh-keygen", "-l", "-f", "-"}, publicKey + "\n").captured);
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

std::string decoded(const json& member) {
  std::string out;
  EXPECT_FALSE(sshexec::base64Decode(member.get<std::string>(), out));
  return out;
}

// True while `pid` runs (a zombie has ended). Processes the command left
// behind are reparented to whatever reaps orphans, which may be slow to.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "<pid> (<name>) <state> ...": the name may hold anything, even ")".
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

// A server under test as the rows see it.
struct Peer {
  int port = 0;
  std::string user;
  std::string hostKeyText;  // the key it presents to us: "<algorithm> <base64>"
  std::string hostKeyFp;    // that key's fingerprint as the server's own tools print it

  std::string id() const { return "127.0.0.1:" + std::to_string(port); }
};

// Shown before authentication by the servers that can send a banner; no
// byte of it may reach the command's output.
constexpr const char* bannerText = "Authorised use only.\nThis banner is not output.\n";

constexpr const char* bothStreamsCommand = "echo out; echo err >&2; exit 3";

// What ending a run stopped on the server.
struct Stops {
  bool command;  // the command line's own marker never appeared
  bool child;    // the marker of a child it started never appeared
};

class InteropTest : public testing::Test {
 protected:
  // One run of the binary, its request and answer kept in dir_.
  kxtest::KxRun runKx(const json& request) const { return kxtest::runKxSsh(dir_, request); }

  // An exec request signed with `privateKey` (the key file's text) and
  // `knownHosts` as the known-hosts file.
  json request(const Peer& peer, const std::string& command, const std::string& privateKey,
               const std::string& knownHosts, const char* policy = "accept-new") const {
    return json{{"op", "exec"},
                {"host", "127.0.0.1"},
                {"port", peer.port},
                {"user", peer.user},
                {"hostKeyPolicy", policy},
                {"command", command},
                {"timeoutS", 20},
                {"knownHostsPath", knownHosts},
                {"privateKeyB64", sshexec::base64Encode(privateKey)}};
  }

  // Every key in `keys` logs in and runs a command with output on both
  // streams and a non-zero exit status; the first run records the host key,
  // a second one under "strict" verifies it and changes nothing.
  void expectEveryKeyRuns(const Peer& peer, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      const std::string knownHosts = dir_ / ("known_hosts-" + key);
      const std::string record = peer.id() + " " + peer.hostKeyText + "\n";
      for (const char* policy : {"accept-new", "strict"}) {
        SCOPED_TRACE(policy);
        const bool first = std::string(policy) == "accept-new";
        const kxtest::KxRun a =
            runKx(request(peer, bothStreamsCommand, readFile(keyFile(key) + ".key"), knownHosts, policy));
        ASSERT_EQ(a.status, 0);
        ASSERT_TRUE(a.parsed) << a.line;
        EXPECT_FALSE(a.response.contains("error")) << a.line;
        EXPECT_EQ(decoded(a.response["stdout"]), "out\n");
        EXPECT_EQ(decoded(a.response["stderr"]), "err\n");
        EXPECT_EQ(a.response["exitCode"], 3);
        EXPECT_EQ(a.response["bytesOut"], 8);
        EXPECT_EQ(a.response["hostKeyFp"], peer.hostKeyFp);
        EXPECT_EQ(a.response["newHostKey"], first);
        EXPECT_EQ(readFile(knownHosts), record);
      }
    }
  }

  // Each key in `keys` (private key texts, by name) is refused with the
  // authentication error, after the host key was seen; the command never
  // runs.
  void expectRefused(const Peer& peer, const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [name, privateKey] : keys) {
      SCOPED_TRACE(name);
      const kxtest::KxRun a = runKx(request(peer, "echo ran", privateKey, dir_ / ("known_hosts-refused-" + name)));
      ASSERT_EQ(a.status, 0);
      ASSERT_TRUE(a.parsed) << a.line;
      EXPECT_EQ(a.response["error"], "sshexec: handshake " + peer.id() +
                                     ": unable to authenticate: the server refused the public key");
      EXPECT_EQ(a.response["errorKind"], "auth_refused");
      EXPECT_EQ(a.response["hostKeyFp"], peer.hostKeyFp);
      EXPECT_EQ(a.response["stdout"], "");
      EXPECT_EQ(a.response["stderr"], "");
      EXPECT_EQ(a.response["exitCode"], 0);
      EXPECT_EQ(a.response["bytesOut"], 0);
    }
  }

  // A key pair no server was told about.
  std::pair<std::string, std::string> unknownKey() {
    EXPECT_TRUE(kxtest::makeKeyPair(dir_ / "stranger", "ed25519", "stranger"));
    return {"unknown-ed25519", readFile(dir_ / "stranger")};
  }

  // A command ended by a signal: the exit code is 128 + its number.
  void expectSignalsMapped(const Peer& peer) {
    const struct {
      const char* command;
      int exitCode;
    } rows[] = {{"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command);
      const kxtest::KxRun a = runKx(request(peer, row.command, readFile(keyFile("openssh-ed25519") + ".key"),
                                     dir_ / "known_hosts-signals"));
      ASSERT_TRUE(a.parsed) << a.line;
      EXPECT_FALSE(a.response.contains("error")) << a.line;
      EXPECT_EQ(a.response["exitCode"], row.exitCode);
      EXPECT_EQ(a.response["stdout"], "");
    }
  }

  // What a time-out leaves running on the server. When the time limit runs
  // out the helper asks the server to send KILL and closes the connection;
  // what is killed is the server's choice.
  struct Survivors {
    bool shell;  // the shell that runs the command line
    bool child;  // a process that shell started and waits for
  };
  void expectTimeOutLeaves(const Peer& peer, Survivors expected);

  // What a time-out and a cancel stop on the server, seen in what the
  // command line leaves behind. It starts a child in the background that
  // writes a marker 3 s later ("child"), notes that it has begun, and
  // writes its own marker after a foreground sleep of 3 s ("command": the
  // shell that runs the command line). Two helpers run it side by side: one ended by
  // its 1 s time limit, one by SIGTERM once the command has begun. Each
  // then asks the server to KILL the command and closes the connection;
  // whatever the server does not end writes its marker.
  void expectStops(const Peer& peer, const std::string& privateKey, Stops byTimeOut, Stops byCancel);
  // expectStops with the row of `server` in observedStops.
  void expectObservedStops(const Peer& peer, const std::string& privateKey, std::string_view server);

  kxtest::ScratchDir dir_;
};

void InteropTest::expectStops(const Peer& peer, const std::string& privateKey, Stops byTimeOut, Stops byCancel) {
  // Directories that only the login user (and root) can write.
  const passwd* owner = ::getpwnam(peer.user.c_str());
  ASSERT_NE(owner, nullptr) << peer.user;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  struct Run {
    const char* how;
    Stops expected;
    std::string marks;
    kxtest::KxChild kx;
  };
  Run runs[] = {{"time-out", byTimeOut, dir_ / "stops-timeout", {}}, {"cancel", byCancel, dir_ / "stops-cancel", {}}};
  for (Run& run : runs) {
    ASSERT_EQ(::mkdir(run.marks.c_str(), 0700), 0);
    ASSERT_EQ(::chown(run.marks.c_str(), owner->pw_uid, owner->pw_gid), 0);
    const std::string m = run.marks + "/";
    json req = request(peer,
                       "(sleep 3; touch " + m + "child) & touch " + m + "started; sleep 3; touch " + m +
                           "command; wait",
                       privateKey, dir_ / ("known_hosts-stops-" + std::string(run.how)));
    req["timeoutS"] = std::string(run.how) == "time-out" ? 1 : 60;
    ASSERT_TRUE(run.kx.start(req.dump()));
  }
  Run& cancelled = runs[1];
  ASSERT_TRUE(kxtest::waitUntil([&] { return ::access((cancelled.marks + "/started").c_str(), F_OK) == 0; },
                                std::chrono::seconds(20)))
      << "the command never began";
  cancelled.kx.signal(SIGTERM);
  for (Run& run : runs) {
    SCOPED_TRACE(run.how);
    run.kx.readLine(std::chrono::seconds(20));
    const int status = run.kx.finish(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(run.kx.response().value("error", ""), std::string(run.how) == "time-out"
                                                        ? "sshexec: command timed out"
                                                        : "sshexec: sshexec: command timed out: kx-ssh: canceled by SIGTERM")
        << run.kx.output();
  }
  // Both command lines began within a second or so of each other; 3 s
  // after the later one, plus room for a slow machine, every marker that
  // will ever appear is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  for (Run& run : runs) {
    SCOPED_TRACE(run.how);
    EXPECT_TRUE(::access((run.marks + "/started").c_str(), F_OK) == 0);
    EXPECT_EQ(::access((run.marks + "/command").c_str(), F_OK) != 0, run.expected.command) << "command stopped";
    EXPECT_EQ(::access((run.marks + "/child").c_str(), F_OK) != 0, run.expected.child) << "child stopped";
  }
}

void InteropTest::expectTimeOutLeaves(const Peer& peer, Survivors expected) {
  // The command writes its pids into a directory only the login user and
  // root can write.
  std::string why;
  const kxtest::ShellUser user = kxtest::shellUser(&why);
  ASSERT_FALSE(user.name.empty()) << why;
  const std::string pids = dir_ / "pids";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(pids.c_str(), 0700), 0);
  ASSERT_EQ(::chown(pids.c_str(), user.uid, user.gid), 0);

  json req = request(peer, "echo $$ > " + pids + "/shell; sleep 60 & echo $! > " + pids + "/child; wait",
                     readFile(keyFile("openssh-ed25519") + ".key"), dir_ / "known_hosts-timeout");
  req["timeoutS"] = 4;
  const kxtest::KxRun a = runKx(req);
  EXPECT_EQ(a.response["error"], "sshexec: command timed out") << a.line;
  EXPECT_EQ(a.response["errorKind"], "timeout");
  EXPECT_EQ(a.response["stdout"], "");

  const pid_t shell = std::atoi(readFile(pids + "/shell").c_str());
  const pid_t child = std::atoi(readFile(pids + "/child").c_str());
  ASSERT_GT(shell, 1);
  ASSERT_GT(child, 1);
  // The server acts on the signal request after the helper has answered:
  // wait (bounded) for every process expected to end, then look at the rest.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto settled = [&] {
    return (expected.shell || !running(shell)) && (expected.child || !running(child));
  };
  while (!settled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A server that kills the process late would still show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(running(shell), expected.shell);
  EXPECT_EQ(running(child), expected.child);
  for (pid_t pid : {child, shell}) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

// What a time-out and a cancel stop on each server, as observed (see
// expectStops; true: stopped, its marker never appears). The helper does
// the same on every server: KILL, then the connection closed.
struct ObservedStops {
  const char* server;
  Stops byTimeOut;
  Stops byCancel;
};
constexpr ObservedStops observedStops[] = {
    // sshd signals the session's whole process group.
    {"OpenSSH, normal user", {.command = true, .child = true}, {.command = true, .child = true}},
    // sshd refuses the signal (no privilege separation after a root login),
    // and the closed connection ends nothing.
    {"OpenSSH, root", {.command = false, .child = false}, {.command = false, .child = false}},
    // Dropbear signals the session's first process only, the shell.
    {"Dropbear", {.command = true, .child = false}, {.command = true, .child = false}},
    // tinysshd ignores signal requests, and the closed connection ends nothing.
    {"tinysshd", {.command = false, .child = false}, {.command = false, .child = false}},
};

// Checks the row of `server` in observedStops.
void InteropTest::expectObservedStops(const Peer& peer, const std::string& privateKey, std::string_view server) {
  for (const ObservedStops& row : observedStops) {
    if (row.server == server) return expectStops(peer, privateKey, row.byTimeOut, row.byCancel);
  }
  FAIL() << "no observed row for " << server;
}

// Every client key fixture, for the authorized keys of the servers that read
// the login user's own file.
std::vector<std::string> everyPublicKeyLine() {
  std::vector<std::string> lines;
  for (const std::string& key : joined({rsaKeys, ecdsaKeys, ed25519Keys})) lines.push_back(publicKeyLine(key));
  return lines;
}

// ---------------------------------------------------------------- OpenSSH

class OpenSshInterop : public kxtest::SharedSshd<OpenSshInterop, InteropTest> {
 public:
  // The /bin/sh login user, a banner, and every client key fixture authorized.
  static testing::AssertionResult startServer(kxtest::TcpSshd& server) {
    kxtest::writeFile(server.dir() / "banner", bannerText, 0644);
    testing::AssertionResult started =
        server.start("ed25519", {"Banner " + (server.dir() / "banner")}, kxtest::Login::shellUser);
    for (const std::string& line : everyPublicKeyLine()) {
      if (started) started = server.authorize(line);
    }
    return started;
  }

 protected:
  void SetUp() override {
    SharedSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = {sshd_->port(), sshd_->user(), sshd_->hostKeyText(),
             sshKeygenFingerprint(firstLine(readFile(sshd_->dir() / "host_key.pub")))};
  }

  Peer peer_;
};

TEST_F(OpenSshInterop, EveryKeyTypeRunsTheCommandOnATrustedHost) {
  expectEveryKeyRuns(peer_, joined({rsaKeys, ecdsaKeys, ed25519Keys}));
}

TEST_F(OpenSshInterop, AnUnknownKeyIsRefused) { expectRefused(peer_, {unknownKey()}); }

TEST_F(OpenSshInterop, SignalsAndTimeOuts) {
  expectSignalsMapped(peer_);
  // sshd sends a signal to the session's whole process group.
  expectTimeOutLeaves(peer_, {.shell = false, .child = false});
}

TEST_F(OpenSshInterop, WhatATimeOutAndACancelStop) {
  expectObservedStops(peer_, readFile(keyFile("openssh-ed25519") + ".key"), "OpenSSH, normal user");
}

// OpenSSH logging in root: after a root login sshd gives up its privilege
// separation, and without it refuses every signal request ("session
// signalling requires privilege separation" in its log). Closing the
// connection does not end the command either: it runs to its end.
class OpenSshRootInterop : public kxtest::SharedSshd<OpenSshRootInterop, InteropTest> {
 protected:
  void SetUp() override {
    SharedSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (sshd_->user() != "root") GTEST_SKIP() << "the server logs in " << sshd_->user() << ", not root";
    peer_ = {sshd_->port(), sshd_->user(), sshd_->hostKeyText(), sshd_->hostKeyFingerprint()};
  }

  Peer peer_;
};

TEST_F(OpenSshRootInterop, WhatATimeOutAndACancelStop) {
  expectObservedStops(peer_, sshd_->userPrivateKey(), "OpenSSH, root");
  EXPECT_NE(sshd_->log().find("session signalling requires privilege separation"), std::string::npos)
      << sshd_->log();
}

// --------------------------------------------------------------- Dropbear

class DropbearInterop : public InteropTest {
 protected:
  static void SetUpTestSuite() {
    if (!kxtest::DropbearServer::unavailableReason().empty()) return;
    const kxtest::ShellUser user = kxtest::shellUser(&startError_);
    if (user.name.empty()) return;
    auto keys = std::make_unique<kxtest::ShellUserKeys>();
    auto dropbear = std::make_unique<kxtest::DropbearServer>();
    testing::AssertionResult started = keys->take(user, everyPublicKeyLine());
    if (started) started = dropbear->start({"ed25519", "ecdsa", "rsa"}, bannerText);
    if (!started) {
      startError_ = started.message();
      return;
    }
    keys_ = keys.release();
    dropbear_ = dropbear.release();
  }
  static void TearDownTestSuite() {
    delete dropbear_;
    dropbear_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    const std::string why = kxtest::DropbearServer::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(dropbear_, nullptr) << "the Dropbear fixture did not start: " << startError_;
    // Of the server's keys, the one the helper prefers.
    peer_ = {dropbear_->port(), dropbear_->user(), dropbear_->hostKeyText("ed25519"),
             dropbear_->hostKeyFingerprint("ed25519")};
  }

  static kxtest::ShellUserKeys* keys_;
  static kxtest::DropbearServer* dropbear_;
  static std::string startError_;
  Peer peer_;
};

kxtest::ShellUserKeys* DropbearInterop::keys_ = nullptr;
kxtest::DropbearServer* DropbearInterop::dropbear_ = nullptr;
std::string DropbearInterop::startError_;

// RSA keys sign with rsa-sha2-256 here: Dropbear 2022 has no rsa-sha2-512,
// and the helper never signs with SHA-1, so it picks the SHA-256 signature
// from the list the server sends after the key exchange.
TEST_F(DropbearInterop, EveryKeyTypeRunsTheCommandOnATrustedHost) {
  expectEveryKeyRuns(peer_, joined({rsaKeys, ecdsaKeys, ed25519Keys}));
}

TEST_F(DropbearInterop, AnUnknownKeyIsRefused) { expectRefused(peer_, {unknownKey()}); }

TEST_F(DropbearInterop, SignalsAndTimeOuts) {
  expectSignalsMapped(peer_);
  // Dropbear sends a signal to the session's first process only: what the
  // command started outlives the time-out.
  expectTimeOutLeaves(peer_, {.shell = false, .child = true});
}

TEST_F(DropbearInterop, WhatATimeOutAndACancelStop) {
  expectObservedStops(peer_, readFile(keyFile("openssh-ed25519") + ".key"), "Dropbear");
}

// A host recorded with one of its other keys (met before it had an Ed25519
// key, or recorded by a client that preferred another type) is asked for
// that key's type first and proves it, under both policies, with nothing
// written.
TEST_F(DropbearInterop, AHostRecordedWithItsRsaOrEcdsaKeyProvesThatKey) {
  for (const char* type : {"rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    const Peer peer{dropbear_->port(), dropbear_->user(), dropbear_->hostKeyText(type),
                    dropbear_->hostKeyFingerprint(type)};
    const std::string knownHosts = dir_ / (std::string("known_hosts-recorded-") + type);
    const std::string record = peer.id() + " " + peer.hostKeyText + "\n";
    kxtest::writeFile(knownHosts, record);
    for (const char* policy : {"accept-new", "strict"}) {
      SCOPED_TRACE(policy);
      const kxtest::KxRun a = runKx(
          request(peer, bothStreamsCommand, readFile(keyFile("openssh-ed25519") + ".key"), knownHosts, policy));
      ASSERT_TRUE(a.parsed) << a.line;
      EXPECT_FALSE(a.response.contains("error")) << a.line;
      EXPECT_EQ(a.response["exitCode"], 3);
      EXPECT_EQ(a.response["hostKeyFp"], peer.hostKeyFp);
      EXPECT_EQ(a.response["newHostKey"], false);
      EXPECT_EQ(readFile(knownHosts), record);
    }
  }
}

// A server with only an RSA host key signs the exchange with rsa-sha2-256
// (it has neither rsa-sha2-512 nor, for us, ssh-rsa); the key is recorded
// as "ssh-rsa", as every RSA key is, and verified as such.
TEST_F(DropbearInterop, AnRsaOnlyHostIsTrustedAndVerified) {
  kxtest::DropbearServer rsaOnly;
  ASSERT_TRUE(rsaOnly.start({"rsa"}));
  const Peer peer{rsaOnly.port(), rsaOnly.user(), rsaOnly.hostKeyText("rsa"), rsaOnly.hostKeyFingerprint("rsa")};
  ASSERT_EQ(peer.hostKeyText.rfind("ssh-rsa ", 0), 0u) << peer.hostKeyText;
  expectEveryKeyRuns(peer, {"openssh-rsa", "openssh-ed25519"});
}

// --------------------------------------------------------------- tinysshd

class TinysshdInterop : public InteropTest {
 protected:
  static void SetUpTestSuite() {
    if (!kxtest::TinysshdServer::unavailableReason().empty()) return;
    const kxtest::ShellUser user = kxtest::shellUser(&startError_);
    if (user.name.empty()) return;
    auto keys = std::make_unique<kxtest::ShellUserKeys>();
    auto tinysshd = std::make_unique<kxtest::TinysshdServer>();
    // Every type, though tinysshd reads only the Ed25519 lines: the others
    // are refused for their type, not for being unknown.
    testing::AssertionResult started = keys->take(user, everyPublicKeyLine());
    if (started) started = tinysshd->start();
    if (!started) {
      startError_ = started.message();
      return;
    }
    keys_ = keys.release();
    tinysshd_ = tinysshd.release();
  }
  static void TearDownTestSuite() {
    delete tinysshd_;
    tinysshd_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    const std::string why = kxtest::TinysshdServer::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(tinysshd_, nullptr) << "the tinysshd fixture did not start: " << startError_;
    peer_ = {tinysshd_->port(), tinysshd_->user(), tinysshd_->hostKeyText(), tinysshd_->hostKeyFingerprint()};
  }

  static kxtest::ShellUserKeys* keys_;
  static kxtest::TinysshdServer* tinysshd_;
  static std::string startError_;
  Peer peer_;
};

kxtest::ShellUserKeys* TinysshdInterop::keys_ = nullptr;
kxtest::TinysshdServer* TinysshdInterop::tinysshd_ = nullptr;
std::string TinysshdInterop::startError_;

TEST_F(TinysshdInterop, EveryEd25519KeyRunsTheCommandOnATrustedHost) { expectEveryKeyRuns(peer_, ed25519Keys); }

// tinysshd takes Ed25519 keys only. It answers any other key as it answers
// an unknown one (it says nothing of the types it takes), so the helper can
// only report the refusal.
TEST_F(TinysshdInterop, UnknownKeysAndKeysOfOtherTypesAreRefused) {
  std::vector<std::pair<std::string, std::string>> refused = {unknownKey()};
  for (const std::string& key : joined({rsaKeys, ecdsaKeys})) {
    refused.emplace_back(key, readFile(keyFile(key) + ".key"));
  }
  expectRefused(peer_, refused);
}

TEST_F(TinysshdInterop, SignalsAndTimeOuts) {
  expectSignalsMapped(peer_);
  // tinysshd ignores signal requests and leaves the command running when
  // the connection ends: a timed-out command runs to its own end.
  expectTimeOutLeaves(peer_, {.shell = true, .child = true});
}

TEST_F(TinysshdInterop, WhatATimeOutAndACancelStop) {
  expectObservedStops(peer_, readFile(keyFile("openssh-ed25519") + ".key"), "tinysshd");
}

// ------------------------------------------------- no algorithm in common

// A server that offers only algorithms the helper does not accept is
// refused with a text naming the kind of algorithm, what the server offered
// and what the helper offered.
TEST(AlgorithmMismatch, TheErrorNamesWhatEachSideOffered) {
  const std::string why = kxtest::TcpSshd::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    std::string config;     // the server's only choice
    std::string hostKeyType;
    std::string method;     // as the error names it
    std::string offered;    // the server's algorithm
    std::vector<std::string> ours;  // some of what the helper offers
  } rows[] = {
      {"KexAlgorithms diffie-hellman-group14-sha1", "ed25519", "kex algos", "diffie-hellman-group14-sha1",
       {"curve25519-sha256", "diffie-hellman-group14-sha256"}},
      {"HostKeyAlgorithms ssh-rsa", "rsa", "server host key algo", "ssh-rsa",
       {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.config);
    kxtest::TcpSshd sshd;
    ASSERT_TRUE(sshd.start(row.hostKeyType, {row.config}));
    kxtest::ScratchDir dir;
    const json req = {{"op", "exec"},
                      {"host", "127.0.0.1"},
                      {"port", sshd.port()},
                      {"user", sshd.user()},
                      {"command", "true"},
                      {"timeoutS", 20},
                      {"knownHostsPath", dir / "known_hosts"},
                      {"privateKeyB64", sshexec::base64Encode(sshd.userPrivateKey())}};
    const kxtest::KxRun a = kxtest::runKxSsh(dir, req);
    ASSERT_TRUE(a.parsed) << a.line;
    const std::string error = a.response["error"];
    const std::string prefix = "sshexec: handshake 127.0.0.1:" + std::to_string(sshd.port()) +
                               ": key exchange: kex error : no match for method " + row.method + ": server [";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::size_t serverEnd = error.find("], client [", prefix.size());
    ASSERT_NE(serverEnd, std::string::npos) << error;
    ASSERT_EQ(error.back(), ']') << error;
    const auto names = [](const std::string& list) {
      std::set<std::string> out;
      std::istringstream in(list);
      for (std::string name; std::getline(in, name, ',');) out.insert(name);
      return out;
    };
    // The server's list, less the markers of protocol extensions.
    std::set<std::string> server;
    for (const std::string& name : names(error.substr(prefix.size(), serverEnd - prefix.size()))) {
      if (name.rfind("kex-strict-", 0) != 0 && name.rfind("ext-info-", 0) != 0) server.insert(name);
    }
    EXPECT_EQ(server, std::set<std::string>{row.offered}) << error;
    const std::size_t clientBegin = serverEnd + std::string("], client [").size();
    const std::set<std::string> client = names(error.substr(clientBegin, error.size() - 1 - clientBegin));
    for (const std::string& name : row.ours) EXPECT_EQ(client.count(name), 1u) << name << " in " << error;
    EXPECT_EQ(client.count(row.offered), 0u) << error;
    EXPECT_EQ(a.response["errorKind"], "protocol");
    EXPECT_EQ(a.response["hostKeyFp"], "");
    EXPECT_EQ(::access((dir / "known_hosts").c_str(), F_OK), -1);
  }
}

}  // namespace
