// Exec against the scripted SSH server: a re-key that presents another host
// key mid-command, the receive window the client grants, a peer that stays
// silent after the TCP accept, a server that never answers the session open,
// a server that stops reading before a command larger than the socket
// buffers, and an exit signal and a refused re-key as the binary answers
// them. How a
// command's run ends, in every order, is in exec_run_end_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sshexec/codec/base64.h"
#include "sshexec/base/errors.h"
#include "sshexec/exec/sshexec.h"
#include "support/kx_process.h"
#include "support/scratch_dir.h"
#include "support/scripted_exec.h"
#include "support/servers/raw.h"
#include "support/servers/scripted.h"

namespace {

using namespace std::chrono_literals;
using kxtest::Behaviour;
using kxtest::Call;
using kxtest::execOn;
using kxtest::hangLimit;
using kxtest::MemorySink;
using kxtest::Script;
using kxtest::ScriptedServer;
using sshexec::Context;
using sshexec::ErrTimeout;
using sshexec::ExecResult;

// The verifier's refusal of a key that differs from the recorded one.
std::string mismatch(const ScriptedServer& server, const std::string& fingerprint) {
  return "sshexec: host key mismatch for " + server.hostID() + " (" + fingerprint +
         "); refusing possible MITM or re-provision";
}

// A re-key mid-command that presents another host key is refused under both
// policies: the call fails, nothing of the command's output after the re-key
// is returned or recorded, and the known-hosts file keeps only the first key.
TEST(ExecScripted, ReKeyWithAnotherHostKeyIsRefused) {
  struct Case {
    const char* policy;
    bool knownBefore;  // whether the first key is recorded before the call
  };
  const Case cases[] = {{"accept-new", false}, {"accept-new", true}, {"strict", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.knownBefore ? ", key recorded" : ", new host"));
    ScriptedServer server(Behaviour::rekeyOtherHostKey);
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    const std::string record = server.hostID() + " " + server.hostKeyLine() + "\n";
    if (c.knownBefore) kxtest::writeFile(dir / "known_hosts", record);
    Call call;
    call.policy = c.policy;
    call.recording = std::make_shared<MemorySink>();
    ExecResult got = execOn(server, dir, call);

    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), "sshexec: run: host key of the key re-exchange refused: " +
                                     mismatch(server, server.otherHostKeyFingerprint()));
    EXPECT_FALSE(sshexec::errorIs(got.err, ErrTimeout));
    EXPECT_TRUE(server.sawExecRequest());
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->Stdout, "");
    EXPECT_EQ(got.result->ExitCode, 0);
    EXPECT_EQ(got.result->BytesOut, 0);
    EXPECT_EQ(got.result->HostKeyFP, server.hostKeyFingerprint()) << "the first key exchange's key";
    EXPECT_EQ(got.result->NewHostKey, !c.knownBefore);
    EXPECT_EQ(kxtest::readFile(dir / "known_hosts"), record);
    const std::string cast = call.recording->bytes();
    EXPECT_NE(cast.find("before re-key"), std::string::npos) << cast;
    EXPECT_EQ(cast.find("after re-key"), std::string::npos) << cast;
  }
}

// The control: a re-key with the same host key is accepted and the command
// completes with all its output.
TEST(ExecScripted, ReKeyWithTheSameHostKeyCompletes) {
  for (const char* policy : {"accept-new", "strict"}) {
    SCOPED_TRACE(policy);
    ScriptedServer server(Behaviour::rekeySameHostKey);
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    const std::string record = server.hostID() + " " + server.hostKeyLine() + "\n";
    if (std::string(policy) == "strict") kxtest::writeFile(dir / "known_hosts", record);
    Call call;
    call.policy = policy;
    ExecResult got = execOn(server, dir, call);
    EXPECT_FALSE(got.err) << got.err.message();
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->Stdout, std::string(kxtest::rekeyBeforeOutput) + kxtest::rekeyAfterOutput);
    EXPECT_EQ(got.result->ExitCode, 0);
    EXPECT_EQ(got.result->HostKeyFP, server.hostKeyFingerprint());
    EXPECT_EQ(kxtest::readFile(dir / "known_hosts"), record);
  }
}

// The client grants the server a receive window of its own size before the
// command runs, and tops it up as output arrives, so that over a long link
// the window, not a round trip per 1.25 MB, never sets the pace.
TEST(ExecScripted, TheReceiveWindowIsGrantedWholeAndToppedUp) {
  using kxtest::Step;
  using Kind = kxtest::Step::Kind;
  const std::string output(3 * sshexec::windowTopUpBytes, 'w');
  ScriptedServer server(Script::of({Step::pause(200), Step::of(Kind::noteWindow), Step::out(output),
                                    Step::pause(200), Step::of(Kind::noteWindow), Step::out("end\n"),
                                    Step::of(Kind::eof), Step::status(0), Step::of(Kind::close)}));
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  ExecResult got = execOn(server, dir, Call{});
  EXPECT_FALSE(got.err) << got.err.message();
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->BytesOut, static_cast<std::int64_t>(output.size() + 4));
  const std::vector<std::uint32_t> windows = server.notedWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], sshexec::receiveWindowBytes) << "granted before any output";
  EXPECT_GT(windows[1], sshexec::receiveWindowBytes - sshexec::windowTopUpBytes) << "topped up after output";
  EXPECT_EQ(server.largestWindow(), sshexec::receiveWindowBytes);
}

// A host key refused in the first key exchange stops the call before
// authentication: the server never sees a session, let alone the command.
TEST(ExecScripted, RefusedHostKeyNeverReachesTheServer) {
  struct Case {
    const char* name;
    const char* policy;
    bool recordOther;       // the file records the server's other key for it
    std::string verdict;    // the verifier's refusal, given the server
  };
  ScriptedServer server(Script::status(0, "never\n"));
  ASSERT_TRUE(server.start());
  const Case cases[] = {
      {"strict, host unknown", "strict", false,
       "sshexec: unknown host key for " + server.hostID() + " and hostkey policy is strict"},
      {"strict, another key recorded", "strict", true, mismatch(server, server.hostKeyFingerprint())},
      {"accept-new, another key recorded", "accept-new", true, mismatch(server, server.hostKeyFingerprint())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::ScratchDir dir;
    const std::string file = c.recordOther ? server.hostID() + " " + server.otherHostKeyLine() + "\n" : "";
    if (c.recordOther) kxtest::writeFile(dir / "known_hosts", file);
    Call call;
    call.policy = c.policy;
    ExecResult got = execOn(server, dir, call);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), "sshexec: handshake " + server.hostID() + ": " + c.verdict);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->HostKeyFP, server.hostKeyFingerprint()) << "the presented key";
    EXPECT_FALSE(got.result->NewHostKey);
    EXPECT_EQ(kxtest::readFile(dir / "known_hosts"), file);
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_FALSE(server.sawChannelOpen());
  EXPECT_FALSE(server.sawExecRequest());
}

// A peer that accepts the connection and never speaks ends the handshake at
// the time limit, as a time-out.
TEST(ExecScripted, SilentPeerTimesOutTheHandshake) {
  ScriptedServer server(Behaviour::silent);
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  Call call;
  call.timeout = 1s;
  const auto began = std::chrono::steady_clock::now();
  ExecResult got = execOn(server, dir, call);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(),
            "sshexec: sshexec: command timed out during handshake: key exchange: connection timed out");
  EXPECT_TRUE(sshexec::errorIs(got.err, ErrTimeout));
  EXPECT_TRUE(sshexec::errorIsErrno(got.err, ETIMEDOUT)) << "the handshake's own error is the second cause";
  EXPECT_GE(took, 1s) << "not before the limit";
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->HostKeyFP, "");
  EXPECT_FALSE(got.result->NewHostKey);
  EXPECT_GE(got.result->Duration, 1s);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(kxtest::readFile(dir / "known_hosts"), "");
}

// A server that authenticates the client and then never answers the session
// open cannot hold the call: it fails as a time-out of the session open, and
// the command is never sent.
TEST(ExecScripted, UnansweredSessionOpenFailsAfterTheLimit) {
  ScriptedServer server(Behaviour::channelOpenUnanswered);
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  Call call;
  call.timeout = 1s;
  const auto began = std::chrono::steady_clock::now();
  ExecResult got = execOn(server, dir, call);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(),
            "sshexec: open session: the server did not answer the session request within the time limit");
  EXPECT_TRUE(sshexec::errorIs(got.err, ErrTimeout));
  EXPECT_GE(took, 1s) << "not before the limit";
  EXPECT_TRUE(server.sawChannelOpen());
  EXPECT_FALSE(server.sawExecRequest());
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->HostKeyFP, server.hostKeyFingerprint());
  EXPECT_TRUE(got.result->NewHostKey) << "the key was recorded after authentication";
}

// A command far larger than the socket buffers, to a server that stops
// reading once the session is open: the send never completes, and the run
// still ends as a time-out at the limit (the socket never blocks the wait).
TEST(ExecScripted, ALargeCommandToAServerThatStopsReadingTimesOutAtTheLimit) {
  kxtest::RawSshServer server({true, {}, {}});
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  Call call;
  call.timeout = 3s;
  call.command = std::string(4 * 1024 * 1024, 'x');
  const auto began = std::chrono::steady_clock::now();
  ExecResult got = execOn(server, dir, call);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "sshexec: command timed out");
  EXPECT_GE(took, call.timeout) << "not before the limit";
  EXPECT_LT(took, call.timeout + 1s);
  EXPECT_EQ(server.problem(), "");
}

// The kx-ssh binary run as the host application runs it: `request` on its
// standard input, its one response line parsed.
nlohmann::json runHelper(const kxtest::ScratchDir& dir, const nlohmann::json& request) {
  const kxtest::KxRun run = kxtest::runKxSsh(dir, request, hangLimit);
  kxtest::expectOneWholeLine(run);
  return run.response;
}

std::string base64Decoded(const nlohmann::json& member) {
  std::string bytes;
  EXPECT_TRUE(member.is_string());
  if (member.is_string()) {
    EXPECT_FALSE(sshexec::base64Decode(member.get<std::string>(), bytes));
  }
  return bytes;
}

// The host application's view: an exit signal arrives as its exit code; a
// refused re-key leaves the error beside the partial result, and the inline
// recording ends before the re-key.
TEST(ExecScriptedHelper, ExitSignalAndRefusedReKeyInTheResponse) {
  kxtest::ScratchDir dir;
  nlohmann::json request = {
      {"op", "exec"},
      {"host", "127.0.0.1"},
      {"user", "tester"},
      {"command", "run it"},
      {"timeoutS", 10},
      {"knownHostsPath", dir / "known_hosts"},
      {"privateKeyB64", sshexec::base64Encode(kxtest::scriptedClientKey())},
      {"returnCast", true},
  };
  {
    SCOPED_TRACE("exit signal TERM only");
    ScriptedServer server(Script::signalOnly("TERM"));
    ASSERT_TRUE(server.start());
    request["port"] = server.port();
    const nlohmann::json resp = runHelper(dir, request);
    EXPECT_EQ(resp.value("exitCode", 0), 143) << resp.dump();
    EXPECT_FALSE(resp.contains("error")) << resp.dump();
    EXPECT_EQ(resp.value("hostKeyFp", ""), server.hostKeyFingerprint());
    EXPECT_EQ(resp.value("newHostKey", false), true);
  }
  {
    SCOPED_TRACE("re-key with another host key");
    ScriptedServer server(Behaviour::rekeyOtherHostKey);
    ASSERT_TRUE(server.start());
    request["port"] = server.port();
    const nlohmann::json resp = runHelper(dir, request);
    EXPECT_EQ(resp.value("error", ""), "sshexec: run: host key of the key re-exchange refused: " +
                                           mismatch(server, server.otherHostKeyFingerprint()));
    EXPECT_EQ(resp.value("stdout", "?"), "");
    EXPECT_EQ(resp.value("stderr", "?"), "");
    EXPECT_EQ(resp.value("exitCode", -2), 0);
    EXPECT_EQ(resp.value("bytesOut", -2), 0);
    EXPECT_EQ(resp.value("hostKeyFp", ""), server.hostKeyFingerprint());
    EXPECT_EQ(resp.value("newHostKey", false), true);
    const std::string cast = base64Decoded(resp.value("castB64", nlohmann::json()));
    EXPECT_NE(cast.find("before re-key"), std::string::npos) << cast;
    EXPECT_EQ(cast.find("after re-key"), std::string::npos) << cast;
  }
}

}  // namespace
