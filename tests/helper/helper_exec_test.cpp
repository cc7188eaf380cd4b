// The exec operation as the host application sees it: the built kx-ssh
// binary with one JSON request on standard input against a real sshd (and a
// real ssh-agent passed as an inherited descriptor), plus the in-process
// checks of what happens around the response (clean-up order, mapping).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/helper/helper.h"
#include "sshexec/helper/helper_testing.h"
#include "sshexec/helper/response_testing.h"
#include "sshexec/output/recording.h"
#include "sshexec/exec/sshexec.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/servers/shared_sshd.h"
#include "support/ssh_agent.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kxtest::readFile;

// One kx-ssh process under way: its pid and the read end of its standard
// output.
struct Running {
  // Both fields stay -1 when a pipe cannot be made, because startKx then returns a default
  // Running.
  pid_t pid = -1;
  int out = -1;
};

// Starts kx-ssh with `request` on its standard input. `inheritFd` (or -1)
// stays open in the child under its own number.
Running startKx(const std::string& request, int inheritFd = -1) {
  // The in pipe carries the request to the child's standard input, and the out pipe carries its
  // standard output back.
  int in[2];
  int out[2];
  // With O_CLOEXEC, an exec keeps only the copies that dup2 puts on 0 and 1. Without it, the
  // concurrent test would leak each child's output write end into later children, and finish would
  // not see end of file until those children exited.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error goes to /dev/null, so only the response line reaches the test.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);
    // Clearing close-on-exec in the child alone lets the agent descriptor survive execl under the
    // same number that the request's agentFD names.
    if (inheritFd >= 0) ::fcntl(inheritFd, F_SETFD, 0);
    ::execl(KX_BINARY, "kx-ssh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Requests are small: the pipe takes them whole before the child reads.
  const bool written = ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  ::close(in[1]);
  // The pid is still returned after a failed write, so finish reaps the child even then.
  if (!written) ADD_FAILURE() << "cannot write the request";
  return {pid, out[0]};
}

// Reads the child's output to its end and reaps it; the response is parsed.
struct Answer {
  // The status stays -1 when the child did not exit normally, for example when it was killed by a
  // signal.
  int status = -1;
  std::string line;
  // resp is filled only when line ends in a newline and parses. Otherwise it stays null or
  // discarded, and is_object() is false.
  json resp;
};
Answer finish(Running r) {
  Answer a;
  char buf[65536];
  // The loop reads until read returns 0, which is end of file once every write end is closed. It
  // retries on EINTR and stops on any other error, keeping what it has.
  for (ssize_t n; (n = ::read(r.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    a.line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(r.out);
  int status = 0;
  // waitpid is retried on EINTR so that the child is always reaped.
  while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
  }
  a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With no callback and exceptions off, invalid JSON yields a discarded value instead of
  // throwing.
  if (!a.line.empty() && a.line.back() == '\n') a.resp = json::parse(a.line, nullptr, false);
  return a;
}

Answer runKx(const json& request, int inheritFd = -1) { return finish(startKx(request.dump(), inheritFd)); }

std::string decoded(const json& member) {
  std::string out;
  // A decoding failure is recorded as a test failure, and whatever was decoded is still returned.
  EXPECT_FALSE(base64Decode(member.get<std::string>(), out));
  return out;
}

class HelperExecTest : public kxtest::SharedSshd<HelperExecTest> {
 protected:
  // An exec request with the inline key and a fresh known-hosts file.
  json request(const std::string& command) const {
    // Every request points at the same dir_, so a known_hosts file written by one run in a test is
    // seen by the next run in that test.
    return json{{"op", "exec"},
                {"host", "127.0.0.1"},
                {"port", sshd_->port()},
                {"user", sshd_->user()},
                {"command", command},
                {"timeoutS", 20},
                {"knownHostsPath", dir_ / "known_hosts"},
                {"privateKeyB64", base64Encode(sshd_->userPrivateKey())}};
  }

  kxtest::ScratchDir dir_;
};

TEST_F(HelperExecTest, AnswersWithTheOutcomeAndTrustsTheHostOnFirstUse) {
  const json req = request("echo out; echo err >&2; exit 3");
  // The same request runs twice: the first run writes known_hosts and reports newHostKey true, and
  // the second finds the key and reports false.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first connection" : "second connection");
    const Answer a = runKx(req);
    ASSERT_EQ(a.status, 0);
    ASSERT_TRUE(a.resp.is_object()) << a.line;
    EXPECT_FALSE(a.resp.contains("error")) << a.line;
    EXPECT_EQ(decoded(a.resp["stdout"]), "out\n");
    EXPECT_EQ(decoded(a.resp["stderr"]), "err\n");
    EXPECT_EQ(a.resp["exitCode"], 3);
    // bytesOut counts both streams: "out\n" plus "err\n" is 4 + 4 = 8.
    EXPECT_EQ(a.resp["bytesOut"], 8);
    EXPECT_TRUE(a.resp["durationMs"].is_number_integer());
    EXPECT_EQ(a.resp["hostKeyFp"], sshd_->hostKeyFingerprint());
    EXPECT_EQ(a.resp["newHostKey"], first);
    for (const char* absent : {"truncated", "recording", "castB64", "normalizedKeyB64"}) {
      EXPECT_FALSE(a.resp.contains(absent)) << absent;
    }
  }
  // After both runs the file holds exactly one line, host:port then the key text; the second run
  // appended nothing.
  EXPECT_EQ(readFile(dir_ / "known_hosts"),
            "127.0.0.1:" + std::to_string(sshd_->port()) + " " + sshd_->hostKeyText() + "\n");
}

// The line with its duration, which varies, written as "D".
std::string withoutDuration(std::string line) {
  const std::string key = R"("durationMs":)";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return line;
  const std::size_t begin = at + key.size();
  // Only the run of digits after the key is replaced: "durationMs":1234, becomes "durationMs":D,.
  // When no non-digit follows, npos minus begin overflows and replace stops at the end of the
  // string.
  return line.replace(begin, line.find_first_not_of("0123456789", begin) - begin, "D");
}

// Responses keep every byte they had before errorKind and the members after
// it came: a success carries none of them, an error its kind behind the
// unchanged text.
TEST_F(HelperExecTest, SuccessAndErrorLinesKeepTheirBytes) {
  json req = request("echo ok");
  Answer a = runKx(req);
  // "b2sK" is the base64 of "ok\n", hence bytesOut 3. On success, nothing follows newHostKey.
  EXPECT_EQ(withoutDuration(a.line), R"({"stdout":"b2sK","stderr":"","exitCode":0,"bytesOut":3,"durationMs":D,)"
                                     R"("hostKeyFp":")" + sshd_->hostKeyFingerprint() +
                                         R"(","newHostKey":true})" "\n");
  // closedPort gives a port with no listener, so the dial is refused. The result fields keep their
  // zero values and the line ends with error, then errorKind.
  req["port"] = kxtest::closedPort();
  a = runKx(req);
  const std::string target = "127.0.0.1:" + std::to_string(req["port"].get<int>());
  EXPECT_EQ(withoutDuration(a.line),
            R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":D,"hostKeyFp":"","newHostKey":false,)"
            R"("error":"sshexec: dial )" + target + ": connect " + target +
                R"(: connection refused","errorKind":"unreachable"})" "\n");
}

TEST_F(HelperExecTest, CutsTenMebibytesOfOutputToTheBudget) {
  const Answer a = runKx(request("head -c 10485760 /dev/zero"));
  ASSERT_TRUE(a.resp.is_object()) << a.line.substr(0, 200);
  EXPECT_FALSE(a.resp.contains("error"));
  // 10485760 bytes (10 MiB) are produced, and 8388608 (8 MiB) are kept. bytesOut still counts all
  // 10 MiB, and truncated is set.
  EXPECT_EQ(decoded(a.resp["stdout"]).size(), 8388608u);
  EXPECT_EQ(a.resp["stderr"], "");
  EXPECT_EQ(a.resp["bytesOut"], 10485760);
  EXPECT_EQ(a.resp["truncated"], true);
  EXPECT_EQ(a.resp["exitCode"], 0);
}

TEST_F(HelperExecTest, BringsTheTimeLimitIntoRange) {
  struct Case {
    int64_t given;
    int64_t used;  // seconds; 0 stands for the default of 30
  };
  // Zero is kept as 0, which means the default. Values from 1 to 86400 are kept as given, and
  // anything below 0 or above 86400, including the int64 extremes, becomes 30.
  const Case cases[] = {{0, 0},         {1, 1},        {86400, 86400}, {86401, 30},
                        {-5, 30},       {-1, 30},      {INT64_MAX, 30}, {INT64_MIN, 30}};
  for (const Case& c : cases) EXPECT_EQ(clampTimeoutSeconds(c.given), c.used) << c.given;

  // One second is too short for a command that sleeps; every value that
  // stands for 30 seconds is long enough.
  json req = request("sleep 3; echo done");
  // One second ends the run before sleep 3 finishes, so "done" is never printed and stdout stays
  // empty.
  req["timeoutS"] = 1;
  Answer a = runKx(req);
  EXPECT_EQ(a.resp["error"], "sshexec: command timed out");
  EXPECT_EQ(a.resp["stdout"], "");
  // Each of these values is clamped to 30 seconds, which is long enough for the three-second
  // sleep.
  for (int64_t t : {int64_t{0}, int64_t{-5}, int64_t{86401}}) {
    SCOPED_TRACE(t);
    req["timeoutS"] = t;
    a = runKx(req);
    EXPECT_FALSE(a.resp.contains("error")) << a.line;
    EXPECT_EQ(decoded(a.resp["stdout"]), "done\n");
  }
}

TEST_F(HelperExecTest, SignsWithTheAgentWithoutLookingAtTheInlineKey) {
  kxtest::SshAgent agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.addNewKey("agentuser"));
  ASSERT_TRUE(sshd_->authorize(agent.publicKeyLine("agentuser")));
  const int fd = agent.connect();
  // Descriptors 0 to 2 are the child's standard streams; the next test shows that 1 and 2 are
  // refused as agent descriptors.
  ASSERT_GE(fd, 3);
  json req = request("echo via agent");
  req["agentFD"] = fd;
  // "!!!" is refused as key_missing in the next test, so this run only succeeds if the inline key
  // is never decoded when agentFD is set.
  req["privateKeyB64"] = "%%% not base64 at all";
  const Answer a = runKx(req, fd);
  ::close(fd);
  EXPECT_FALSE(a.resp.contains("error")) << a.line;
  EXPECT_EQ(decoded(a.resp["stdout"]), "via agent\n");
}

TEST_F(HelperExecTest, RefusesBadAgentDescriptorsAndMissingKeysBeforeConnecting) {
  const std::string zeroed = R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,)";
  struct Case {
    json agentFD;
    std::string key;
    std::string error;
  };
  // Descriptors 1 and 2 are refused as agent descriptors even when a key is given. With agentFD 0
  // or negative, an empty or non-base64 key gives key_missing.
  const Case cases[] = {
      {1, "", R"("kx-ssh: bad agent fd 1","errorKind":"agent_unusable")"},
      {2, "x", R"("kx-ssh: bad agent fd 2","errorKind":"agent_unusable")"},
      {0, "", R"("kx-ssh: missing/invalid private key","errorKind":"key_missing")"},
      {-3, "", R"("kx-ssh: missing/invalid private key","errorKind":"key_missing")"},
      {0, "!!!", R"("kx-ssh: missing/invalid private key","errorKind":"key_missing")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The command would create "ran". Its absence afterwards, and that of known_hosts, show that
    // every refusal happens before any connection.
    json req = request("touch " + (dir_ / "ran"));
    req["agentFD"] = c.agentFD;
    req["privateKeyB64"] = c.key;
    const Answer a = runKx(req);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.line, zeroed + R"("error":)" + c.error + "}\n");
  }
  EXPECT_EQ(::access((dir_ / "ran").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir_ / "known_hosts").c_str(), F_OK), -1);
}

TEST_F(HelperExecTest, AnEncryptedInlineKeyIsRefusedWithTheHostInTheMessage) {
  // The key is encrypted under a passphrase that the request never supplies.
  ASSERT_EQ(kxtest::runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", dir_ / "enc"}), 0);
  json req = request("true");
  req["privateKeyB64"] = base64Encode(readFile(dir_ / "enc"));
  const Answer a = runKx(req);
  const std::string error = a.resp["error"];
  // rfind with position 0 tests for a prefix. The message names the host alone, without the port.
  EXPECT_EQ(error.rfind("sshexec: parse private key for 127.0.0.1: ", 0), 0u) << error;
  // The refusal comes before the handshake: no fingerprint is reported and no known_hosts file is
  // created.
  EXPECT_EQ(a.resp["hostKeyFp"], "");
  EXPECT_EQ(::access((dir_ / "known_hosts").c_str(), F_OK), -1);
}

// The recording's lines, each parsed.
std::vector<json> castLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  // json::parse throws on a malformed line, which ends the test case with an exception.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST_F(HelperExecTest, ReturnsTheRecordingInlineOrWritesTheFile) {
  for (bool inline_ : {true, false}) {
    SCOPED_TRACE(inline_ ? "returnCast" : "recordPath");
    const std::string path = dir_ / (inline_ ? "inline.cast" : "file.cast");
    json req = request("echo recorded");
    req["recordPath"] = path;
    req["returnCast"] = inline_;
    const Answer a = runKx(req);
    EXPECT_FALSE(a.resp.contains("error")) << a.line;
    std::string text;
    if (inline_) {
      // With returnCast the file at recordPath is not written and "recording" is left out; the
      // cast comes back as castB64 instead.
      EXPECT_FALSE(a.resp.contains("recording"));
      EXPECT_EQ(::access(path.c_str(), F_OK), -1);
      text = decoded(a.resp["castB64"]);
    } else {
      EXPECT_EQ(a.resp["recording"], path);
      EXPECT_FALSE(a.resp.contains("castB64"));
      text = readFile(path);
    }
    const auto lines = castLines(text);
    // The three lines are the header, an "i" event echoing the command line, and an "o" event
    // holding the output. In each event, index 1 is the type and index 2 the data.
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0]["version"], 2);
    EXPECT_EQ(lines[1][1], "i");
    EXPECT_EQ(lines[1][2], "$ echo recorded\r\n");
    EXPECT_EQ(lines[2][1], "o");
    EXPECT_EQ(lines[2][2], "recorded\n");
  }
}

TEST_F(HelperExecTest, APartialResultComesWithTheError) {
  // Unreachable: the dial fails, the recording holds header and echo.
  json req = request("uptime");
  req["port"] = kxtest::closedPort();
  req["returnCast"] = true;
  Answer a = runKx(req);
  const std::string target = "127.0.0.1:" + std::to_string(req["port"].get<int>());
  EXPECT_EQ(a.resp["error"], "sshexec: dial " + target + ": connect " + target + ": connection refused");
  EXPECT_EQ(a.resp["stdout"], "");
  EXPECT_EQ(a.resp["hostKeyFp"], "");
  EXPECT_EQ(a.resp["newHostKey"], false);
  EXPECT_TRUE(a.resp["durationMs"].is_number_integer());
  // No output arrived, so only the header and the echoed command line were recorded.
  EXPECT_EQ(castLines(decoded(a.resp["castB64"])).size(), 2u);

  // A changed host key: refused under both policies, the presented key's
  // fingerprint reported, nothing appended.
  const std::string id = "127.0.0.1:" + std::to_string(sshd_->port());
  // A key other than the server's is recorded for the same host:port, so the server's key is a
  // mismatch.
  const std::string recorded =
      id + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\n";
  kxtest::writeFile(dir_ / "known_hosts", recorded);
  for (const char* policy : {"accept-new", "strict"}) {
    SCOPED_TRACE(policy);
    req = request("touch " + (dir_ / "ran"));
    req["hostKeyPolicy"] = policy;
    req["recordPath"] = dir_ / "rec.cast";
    a = runKx(req);
    EXPECT_EQ(a.resp["error"], "sshexec: handshake " + id + ": sshexec: host key mismatch for " + id + " (" +
                                   sshd_->hostKeyFingerprint() + "); refusing possible MITM or re-provision");
    EXPECT_EQ(a.resp["hostKeyFp"], sshd_->hostKeyFingerprint());
    EXPECT_EQ(a.resp["newHostKey"], false);
    // The recording path is reported even though the command never ran.
    EXPECT_EQ(a.resp["recording"], dir_ / "rec.cast");
    EXPECT_EQ(a.resp["exitCode"], 0);
    EXPECT_EQ(a.resp["bytesOut"], 0);
  }
  // Under both policies the file is left byte for byte as written, and the command never ran.
  EXPECT_EQ(readFile(dir_ / "known_hosts"), recorded);
  EXPECT_EQ(::access((dir_ / "ran").c_str(), F_OK), -1);
}

TEST_F(HelperExecTest, ManyHelpersMeetingANewHostRecordItOnce) {
  constexpr int helpers = 32;
  // The body is dumped once and shared, so all 32 helpers race on the same known_hosts file.
  const std::string body = request("echo $$").dump();
  std::vector<Running> running;
  // All the helpers are started before any of them is finished, so their handshakes overlap.
  for (int i = 0; i < helpers; ++i) running.push_back(startKx(body));
  int newKeys = 0;
  for (Running& r : running) {
    // Each finish blocks until that child's output ends and the child is reaped, in start order.
    const Answer a = finish(r);
    ASSERT_TRUE(a.resp.is_object()) << a.line;
    EXPECT_FALSE(a.resp.contains("error")) << a.line;
    EXPECT_EQ(a.resp["hostKeyFp"], sshd_->hostKeyFingerprint());
    if (a.resp["newHostKey"] == true) ++newKeys;
  }
  // Exactly one helper may record the key: one newHostKey and one line in the file.
  EXPECT_EQ(newKeys, 1);
  EXPECT_EQ(readFile(dir_ / "known_hosts"),
            "127.0.0.1:" + std::to_string(sshd_->port()) + " " + sshd_->hostKeyText() + "\n");
}

// A sink that runs a check at the moment the response is written.
class CheckingSink final : public ByteSink {
 public:
  explicit CheckingSink(std::function<void()> check) : check_(std::move(check)) {}
  ErrorOr<std::size_t> write(std::string_view data) override {
    // The check runs before the bytes are kept, on every write. If the response comes in several
    // writes, the last one sets the value.
    check_();
    line.append(data);
    return data.size();
  }
  std::string line;

 private:
  std::function<void()> check_;
};

TEST_F(HelperExecTest, TheKeyBufferIsWipedOnlyAfterTheResponse) {
  HelperRequest req;
  req.Host = "127.0.0.1";
  req.Port = sshd_->port();
  req.User = sshd_->user();
  req.Command = "true";
  req.KnownHostsPath = dir_ / "known_hosts";
  req.PrivateKeyB64 = base64Encode(sshd_->userPrivateKey());
  // The buffer is shared with handleExec, so its contents can be inspected both during the write
  // and after the cleanups.
  auto buffer = std::make_shared<SecretBytes>();
  const auto allZero = [&] { return buffer->view().find_first_not_of('\0') == std::string_view::npos; };
  // The flag starts true, so the test fails if the sink is never written.
  bool zeroAtWrite = true;
  CheckingSink sink([&] { zeroAtWrite = allZero(); });
  Cleanups cleanups;
  const Error err = handleExec(req, sink, cleanups, buffer);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(sink.line.find("\"error\""), std::string::npos) << sink.line;
  // At the moment of writing, the key bytes are still in the buffer.
  EXPECT_FALSE(zeroAtWrite);
  // runAll runs the registered cleanups, last registered first, and the buffer is expected to be
  // wiped among them.
  cleanups.runAll();
  EXPECT_FALSE(buffer->empty());
  EXPECT_TRUE(allZero());
}

TEST_F(HelperExecTest, TheAgentConnectionClosesOnlyAfterTheResponse) {
  kxtest::SshAgent agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.addNewKey("agentuser"));
  ASSERT_TRUE(sshd_->authorize(agent.publicKeyLine("agentuser")));
  HelperRequest req;
  req.Host = "127.0.0.1";
  req.Port = sshd_->port();
  req.User = sshd_->user();
  req.Command = "true";
  req.KnownHostsPath = dir_ / "known_hosts";
  req.AgentFD = agent.connect();
  ASSERT_GE(req.AgentFD, 3);
  // The count is taken after agent.connect, so it includes the inherited descriptor.
  const int before = kxtest::openDescriptorCount();
  // -1 makes the check fail if the sink was never written.
  int atWrite = -1;
  CheckingSink sink([&] { atWrite = kxtest::openDescriptorCount(); });
  Cleanups cleanups;
  const Error err = handleExec(req, sink, cleanups);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(sink.line.find("\"error\""), std::string::npos) << sink.line;
  // The inherited descriptor was taken over (closed); the connection's own
  // duplicate is still open while the response is written.
  EXPECT_EQ(atWrite, before);
  cleanups.runAll();
  // After the cleanups, the duplicate is closed too, which leaves one descriptor fewer than
  // before.
  EXPECT_EQ(kxtest::openDescriptorCount(), before - 1);
}

TEST(ExecResponse, MapsTheResultAndFloorsTheDuration) {
  Result r;
  r.Stdout = "out";
  r.Stderr = "e";
  r.ExitCode = -1;
  r.BytesOut = 4;
  r.Truncated = true;
  // 1999900 microseconds is 1999.9 ms, which the mapping floors to 1999.
  r.Duration = std::chrono::microseconds(1999900);
  r.Recording = "/r.cast";
  r.HostKeyFP = "SHA256:x";
  r.NewHostKey = true;
  auto cast = std::make_shared<CastMemory>();
  ASSERT_TRUE(cast->write("rec"));
  // The error carries no marker, so its kind is internal. The cast's bytes "rec" appear as "cmVj".
  const HelperResponse resp = execResponse({r, Error::make("sshexec: run: lost")}, cast);
  EXPECT_EQ(encodeResponse(resp),
            R"({"stdout":"b3V0","stderr":"ZQ==","exitCode":-1,"bytesOut":4,"truncated":true,"durationMs":1999,)"
            R"("hostKeyFp":"SHA256:x","newHostKey":true,"recording":"/r.cast","castB64":"cmVj",)"
            R"("error":"sshexec: run: lost","errorKind":"internal"})");
  // Without a Result only the error is set, whatever the recording held.
  EXPECT_EQ(encodeResponse(execResponse({std::nullopt, Error::make("sshexec: no")}, cast)),
            R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,)"
            R"("error":"sshexec: no","errorKind":"internal"})");
  // The recorded key's fingerprint goes out beside a mismatch only.
  r.KnownHostKeyFP = "SHA256:recorded";
  // With a nullptr cast, castB64 is left out, and the mismatch adds the recorded key's fingerprint
  // last.
  EXPECT_EQ(encodeResponse(execResponse({r, hostKeyMismatch("h:22", "SHA256:x")}, nullptr)),
            R"({"stdout":"b3V0","stderr":"ZQ==","exitCode":-1,"bytesOut":4,"truncated":true,"durationMs":1999,)"
            R"("hostKeyFp":"SHA256:x","newHostKey":true,"recording":"/r.cast","error":"sshexec: host key mismatch )"
            R"(for h:22 (SHA256:x); refusing possible MITM or re-provision","errorKind":"host_key_mismatch",)"
            R"("knownHostKeyFp":"SHA256:recorded"})");
  // The same Result with no error leaves knownHostKeyFp out.
  EXPECT_EQ(encodeResponse(execResponse({r, Error()}, nullptr)).find("knownHostKeyFp"), std::string::npos);
}

}  // namespace
}  // namespace sshexec
