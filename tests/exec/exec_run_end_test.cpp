// How a command's run ends, against the scripted server: every order in
// which a server may send output, EOF, the exit report and CLOSE; the
// connection ending before and after the run is complete, in each way a
// connection ends, also while the receive window is topped up under a
// context that can end; a channel closed before the exec request is
// answered; a server that never sends CLOSE; and output sent after EOF.
// Success means the whole output and the true exit code, or the call fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/exec/ssh_client.h"
#include "sshexec/exec/sshexec.h"
#include "support/scratch_dir.h"
#include "support/scripted_exec.h"
#include "support/servers/raw.h"
#include "support/servers/scripted.h"

namespace {

using namespace std::chrono_literals;
using kxtest::Behaviour;
using kxtest::Call;
using kxtest::execOn;
using kxtest::RawPacket;
using kxtest::Script;
using kxtest::ScriptedServer;
using kxtest::Step;
using Kind = kxtest::Step::Kind;
using sshexec::ErrTimeout;
using sshexec::ExecResult;

// Output larger than the client's first window, so that part of it is
// still on its way when the server sends what follows.
const std::string bigOutput = [] {
  std::string s;
  for (int i = 0; s.size() < 300 * 1024; ++i) s += std::to_string(i) + "\n";
  return s;
}();

Step eof() { return Step::of(Kind::eof); }
Step close() { return Step::of(Kind::close); }

// Every order a server may use: the run is complete with the channel's
// CLOSE, or with EOF and the exit report, whichever comes first, and counts
// everything that arrived before CLOSE. The exit code is the status when
// there is one, else the signal's (128 + its number, 128 for a name outside
// the table), else -1.
TEST(ExecRunEnd, EveryOrderOfOutputEofExitReportAndCloseCompletes) {
  struct Case {
    const char* name;
    Script script;
    std::int64_t exitCode;  // what Exec reports
    std::string out, err;   // captured output
  };
  const Case cases[] = {
      {"signal TERM only", Script::signalOnly("TERM"), 143, "", ""},
      {"signal USR1 only: a name outside the table adds nothing", Script::signalOnly("USR1"), 128, "", ""},
      {"neither status nor signal", Script::of(Behaviour::noExitStatus), -1, "", ""},
      {"status 255", Script::status(255), 255, "", ""},
      {"status 3 with output on both streams", Script::status(3, "partial result\n", "warning: x\n"), 3,
       "partial result\n", "warning: x\n"},
      {"status 0 beside signal TERM: the status wins", Script::statusAndSignal(0, "TERM"), 0, "", ""},
      {"status 2 beside signal KILL: the status wins", Script::statusAndSignal(2, "KILL"), 2, "", ""},
      {"output, EOF, status, CLOSE",
       Script::of({Step::out("a\n"), Step::err("e\n"), eof(), Step::status(3), close()}), 3, "a\n", "e\n"},
      {"output, status, EOF, CLOSE", Script::of({Step::out("a\n"), Step::status(3), eof(), close()}), 3, "a\n", ""},
      {"status, then output larger than the window, EOF, CLOSE",
       Script::of({Step::status(4), Step::out(bigOutput), Step::err("e\n"), eof(), close()}), 4, bigOutput, "e\n"},
      {"signal, output, EOF, CLOSE", Script::of({Step::signal("TERM"), Step::out(bigOutput), eof(), close()}), 143,
       bigOutput, ""},
      {"status and signal, output, EOF, CLOSE",
       Script::of({Step::status(0), Step::signal("KILL"), Step::out("a\n"), eof(), close()}), 0, "a\n", ""},
      {"EOF, status, CLOSE, no output", Script::of({eof(), Step::status(0), close()}), 0, "", ""},
      {"EOF, then a pause, then status and CLOSE",
       Script::of({Step::out("a\n"), eof(), Step::pause(300), Step::status(6), close()}), 6, "a\n", ""},
      {"output, EOF, CLOSE: no exit report", Script::of({Step::out(bigOutput), eof(), close()}), -1, bigOutput, ""},
      {"output and CLOSE (EOF sent with it): no exit report", Script::of({Step::out("a\n"), close()}), -1, "a\n", ""},
      {"output, status, CLOSE (EOF sent with it)", Script::of({Step::out("a\n"), Step::status(7), close()}), 7,
       "a\n", ""},
      {"a status after CLOSE is not taken",
       Script::of({Step::out("a\n"), Step::status(1), close(), Step::status(2)}), 1, "a\n", ""},
      {"a signal after CLOSE is not taken", Script::of({Step::out("a\n"), close(), Step::signal("TERM")}), -1,
       "a\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    ExecResult got = execOn(server, dir, Call{});
    EXPECT_FALSE(got.err) << got.err.message();
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->ExitCode, c.exitCode);
    // Compared whole, but without printing 300 KB on a failure.
    EXPECT_EQ(got.result->Stdout.size(), c.out.size());
    EXPECT_TRUE(got.result->Stdout == c.out);
    EXPECT_EQ(got.result->Stderr, c.err);
    EXPECT_EQ(got.result->BytesOut, static_cast<std::int64_t>(c.out.size() + c.err.size()));
    EXPECT_FALSE(got.result->Truncated);
    EXPECT_EQ(got.result->HostKeyFP, server.hostKeyFingerprint());
    EXPECT_TRUE(got.result->NewHostKey);
    EXPECT_EQ(server.execCommand(), "run it");
  }
}

// The ways a connection ends without the channel's own end.
struct Ending {
  const char* name;
  Kind kind;
  int count;  // garbage: how many bytes
};
const Ending endings[] = {
    {"TCP FIN", Kind::fin, 0},
    {"TCP reset", Kind::reset, 0},
    {"SSH disconnect", Kind::disconnect, 0},
    {"4 KiB of garbage (decryption fails)", Kind::garbage, 4096},
};

// An exit report says how the command ended, not that its output has all
// been sent: a connection that ends before the channel's EOF (or CLOSE)
// fails the run, whatever arrived before, and nothing is handed out as the
// output.
TEST(ExecRunEnd, AConnectionLostBeforeEofFailsTheRunEvenAfterTheExitReport) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // then the ending
  };
  const Case cases[] = {
      {"status 0, then more output", {Step::out("first\n"), Step::status(0), Step::out(bigOutput)}},
      {"signal TERM, then more output", {Step::out("first\n"), Step::signal("TERM"), Step::out(bigOutput)}},
      {"output and status, no EOF", {Step::out(bigOutput), Step::status(0)}},
      {"output and EOF, no exit report", {Step::out(bigOutput), eof()}},
  };
  for (const Case& c : cases) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(c.name) + ", then " + e.name);
      std::vector<Step> steps = c.steps;
      steps.push_back(Step::of(e.kind, e.count));
      ScriptedServer server(Script::of(steps));
      ASSERT_TRUE(server.start());
      kxtest::ScratchDir dir;
      Call call;
      call.timeout = 20s;
      ExecResult got = execOn(server, dir, call);
      if (!got.err) {
        ADD_FAILURE() << "a run without its end passed for a success";
        continue;
      }
      EXPECT_EQ(got.err.message().rfind("sshexec: run: connection lost: ", 0), 0u) << got.err.message();
      EXPECT_FALSE(sshexec::errorIs(got.err, ErrTimeout)) << got.err.message();
      ASSERT_TRUE(got.result.has_value());
      EXPECT_EQ(got.result->Stdout, "") << "output of a failed run is not handed out";
      EXPECT_EQ(got.result->HostKeyFP, server.hostKeyFingerprint());
      EXPECT_LT(got.result->Duration, 10s) << "a lost connection is seen at once";
    }
  }
}

// Once EOF and the exit report are in, the run is complete: a connection
// that ends right after (some network devices drop TCP then) loses nothing.
// The server serves a moment before it ends the connection, so that a reset
// cannot discard what the client has not read yet.
TEST(ExecRunEnd, AConnectionLostAfterEofAndTheExitReportKeepsTheResult) {
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    ScriptedServer server(
        Script::of({Step::out(bigOutput), eof(), Step::status(9), Step::pause(200), Step::of(e.kind, e.count)}));
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    ExecResult got = execOn(server, dir, Call{});
    EXPECT_FALSE(got.err) << got.err.message();
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->ExitCode, 9);
    EXPECT_TRUE(got.result->Stdout == bigOutput);
  }
}

// A server that closes the channel instead of answering the exec request:
// the command never ran and no answer can come, so the run fails at once
// rather than at the time limit.
TEST(ExecRunEnd, AChannelClosedBeforeTheExecAnswerFailsAtOnce) {
  ScriptedServer server(Behaviour::closeBeforeExecReply);
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  Call call;
  call.timeout = 30s;
  ExecResult got = execOn(server, dir, call);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "sshexec: run: the server closed the channel before answering the exec request");
  EXPECT_FALSE(sshexec::errorIs(got.err, ErrTimeout));
  EXPECT_TRUE(server.sawExecRequest());
  ASSERT_TRUE(got.result.has_value());
  EXPECT_LT(got.result->Duration, 15s) << "not held until the time limit";
}

// EOF and the exit report arrived but CLOSE never comes: the complete
// result stands after a short grace, not after the time limit.
TEST(ExecRunEnd, ACloseThatNeverComesCostsOnlyAShortGrace) {
  struct Case {
    const char* name;
    Step report;
    std::int64_t exitCode;
  };
  const Case cases[] = {{"exit status", Step::status(5), 5}, {"exit signal", Step::signal("TERM"), 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script::of({Step::out(bigOutput), eof(), c.report, Step::of(Kind::hold)}));
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    Call call;
    call.timeout = 30s;
    ExecResult got = execOn(server, dir, call);
    EXPECT_FALSE(got.err) << got.err.message();
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->ExitCode, c.exitCode);
    EXPECT_TRUE(got.result->Stdout == bigOutput);
    EXPECT_GE(got.result->Duration, 1s) << "CLOSE was waited for";
    EXPECT_LT(got.result->Duration, 15s) << "not held until the time limit";
  }
}

// A connection that ends while the receive window is topped up (the server
// sends exactly one top-up's worth of output, then closes the TCP
// connection) is seen at once, also when the context has a descriptor the
// wait could sit on (a library caller's cancellable context): libssh takes
// the socket out of the wait when it closes it.
TEST(ExecRunEnd, AConnectionLostDuringTheWindowTopUpIsSeenAtOnceUnderACancellableContext) {
  const std::string output(sshexec::windowTopUpBytes, 't');
  for (Kind ending : {Kind::fin, Kind::reset}) {
    SCOPED_TRACE(ending == Kind::fin ? "FIN" : "reset");
    ScriptedServer server(Script::of({Step::out(output), Step::of(ending)}));
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    auto ctx = sshexec::Context::withCancel();
    ASSERT_TRUE(ctx) << ctx.error().message();
    Call call;
    call.timeout = 8s;
    call.context = *ctx;
    ExecResult got = execOn(server, dir, call);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message().rfind("sshexec: run: connection lost: ", 0), 0u) << got.err.message();
    ASSERT_TRUE(got.result.has_value());
    EXPECT_LT(got.result->Duration, 1s) << "seen at the loss, not at the time limit";
  }
}

// Data after the channel's EOF breaks the protocol: it is dropped on both
// streams and counted nowhere, whether it comes before or after the exit
// report, so the result does not depend on when the run was seen complete.
TEST(ExecRunEnd, OutputAfterEofIsDroppedOnBothStreams) {
  struct Case {
    const char* name;
    std::vector<RawPacket> packets;
  };
  const Case cases[] = {
      {"EOF, status, late output, CLOSE",
       {RawPacket::out("a\n"), RawPacket::err("e\n"), RawPacket::of(RawPacket::Kind::eof), RawPacket::exitStatus(3),
        RawPacket::out("late out\n"), RawPacket::err("late err\n"), RawPacket::of(RawPacket::Kind::close)}},
      {"EOF, late output, status, CLOSE",
       {RawPacket::out("a\n"), RawPacket::err("e\n"), RawPacket::of(RawPacket::Kind::eof), RawPacket::out("late\n"),
        RawPacket::err("late\n"), RawPacket::exitStatus(3), RawPacket::of(RawPacket::Kind::close)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::RawSshServer server({false, c.packets, {}});
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    ExecResult got = execOn(server, dir, Call{});
    EXPECT_FALSE(got.err) << got.err.message();
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->Stdout, "a\n");
    EXPECT_EQ(got.result->Stderr, "e\n");
    EXPECT_EQ(got.result->BytesOut, 4);
    EXPECT_EQ(got.result->ExitCode, 3);
    EXPECT_TRUE(server.sawExecRequest());
    EXPECT_EQ(server.problem(), "");
  }
}

}  // namespace
