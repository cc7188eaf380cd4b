// What a server sends that the helper never asked for, against the scripted
// server: channel requests that want an answer get a refusal at once (a
// server that waits for it is not left waiting), and floods of channel
// requests, channel opens, global requests and IGNORE messages leave the
// helper's peak memory where a plain run leaves it. A server that stops
// reading and floods requests that want an answer cannot make the helper
// queue answers without bound: the run ends early with "the server stopped
// reading". Memory is read as the operating system reports it for the
// finished kx-ssh process.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/base/errors.h"
#include "sshexec/exec/ssh_client.h"
#include "sshexec/exec/sshexec.h"
#include "support/kx_process.h"
#include "support/scratch_dir.h"
#include "support/scripted_exec.h"
#include "support/servers/raw.h"
#include "support/servers/scripted.h"

namespace {

using namespace std::chrono_literals;
using kxtest::Call;
using kxtest::execOn;
using kxtest::Script;
using kxtest::ScriptedServer;
using kxtest::Step;
using Kind = kxtest::Step::Kind;

// How far a flood may lift the helper's peak resident set above a plain
// run's: what is answered and dropped at once leaves no trace.
constexpr long rssAllowanceKiB = 2 * 1024;

// AddressSanitizer keeps freed memory in quarantine, so under it the peak
// RSS shows what was freed as well; the floods' answers are still checked.
#ifdef KX_SANITIZE_ADDRESS
constexpr bool peakRssMeansLiveMemory = false;
#else
constexpr bool peakRssMeansLiveMemory = true;
#endif

// The time limit of the runs against a flooding server that stops reading:
// far above the few seconds the flood takes to fill the kernel's buffers
// and the queue, also on a loaded machine or under a sanitizer, so that the
// run ends on the queue, not on the limit.
constexpr std::chrono::seconds floodLimit{15};

std::vector<Step> thenSucceed(std::vector<Step> steps) {
  for (Step s : {Step::out("done\n"), Step::of(Kind::eof), Step::status(0), Step::of(Kind::close)}) {
    steps.push_back(s);
  }
  return steps;
}

// Requests that want a reply are refused at once, so the server goes on and
// the run completes, long before its time limit.
TEST(ExecUnasked, ChannelRequestsThatWantAReplyAreRefusedAtOnce) {
  ScriptedServer server(Script::of(thenSucceed({Step::of(Kind::envRequest), Step::of(Kind::x11Request)})));
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  Call call;
  call.timeout = 30s;
  sshexec::ExecResult got = execOn(server, dir, call);
  EXPECT_FALSE(got.err) << got.err.message();
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->Stdout, "done\n");
  EXPECT_EQ(got.result->ExitCode, 0);
  EXPECT_LT(got.result->Duration, 15s) << "the server waited for answers";
  EXPECT_EQ(server.refusedRequests(), 2);
}

// kx-ssh's peak RSS for a run against a server that sends `steps` first.
struct Measured {
  kxtest::KxRun run;
  int refusedOpens = 0;
};
Measured measure(const std::vector<Step>& steps) {
  ScriptedServer server(Script::of(thenSucceed(steps)));
  Measured m;
  if (!server.start()) {
    ADD_FAILURE() << "the scripted server did not start";
    return m;
  }
  kxtest::ScratchDir dir;
  const nlohmann::json request = {
      {"op", "exec"},
      {"host", "127.0.0.1"},
      {"port", server.port()},
      {"user", "tester"},
      {"command", "run it"},
      {"timeoutS", 30},
      {"knownHostsPath", dir / "known_hosts"},
      {"privateKeyB64", sshexec::base64Encode(kxtest::scriptedClientKey())},
  };
  m.run = kxtest::runKxSsh(dir, request);
  m.refusedOpens = server.refusedOpens();
  return m;
}

TEST(ExecUnasked, FloodsLeaveThePeakMemoryFlat) {
  struct Case {
    const char* name;
    Step flood;
    int refusedOpens;  // how many opens the client must have refused
  };
  const Case cases[] = {
      {"60,000 break requests", Step::of(Kind::breaks, 60000), 0},
      {"20,000 x11 channel opens", Step::of(Kind::x11Opens, 20000, 16), 20000},
      {"300 x11 channel opens of 100 KiB each", Step::of(Kind::x11Opens, 300, 100 * 1024), 300},
      {"20,000 keepalive global requests", Step::of(Kind::keepalives, 20000), 0},
      {"20,000 IGNORE messages of 1 KiB", Step::of(Kind::ignores, 20000, 1024), 0},
  };
  const Measured baseline = measure({});
  if (baseline.run.maxRssKiB < 0) GTEST_SKIP() << "no /usr/bin/time to read the peak RSS with (package time)";
  kxtest::expectOneWholeLine(baseline.run);
  ASSERT_FALSE(baseline.run.response.contains("error")) << baseline.run.line;
  std::string report = "peak RSS, plain run: " + std::to_string(baseline.run.maxRssKiB) + " KiB";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = measure({c.flood});
    kxtest::expectOneWholeLine(m.run);
    EXPECT_FALSE(m.run.response.contains("error")) << m.run.line;
    EXPECT_EQ(m.run.response.value("stdout", ""), sshexec::base64Encode("done\n"));
    EXPECT_EQ(m.refusedOpens, c.refusedOpens);
    if (peakRssMeansLiveMemory) {
      EXPECT_LE(m.run.maxRssKiB, baseline.run.maxRssKiB + rssAllowanceKiB)
          << "peak RSS " << m.run.maxRssKiB << " KiB against " << baseline.run.maxRssKiB << " KiB";
    }
    report += "; " + std::string(c.name) + ": " + std::to_string(m.run.maxRssKiB) + " KiB";
  }
  RecordProperty("peak_rss", report);
  std::printf("%s\n", report.c_str());
}

// A server that stops reading once the session is open and then floods
// requests that want an answer: the answers the helper owes it can only
// queue. The run ends once more than maxUnsentBytes wait, long before its
// time limit, with the partial result; the queue never lifts the peak
// memory by more than the allowance, however long the flood would last.
TEST(ExecUnasked, ADeafServerFloodingRequestsEndsTheRunWithFlatMemory) {
  struct Case {
    const char* name;
    kxtest::RawPacket flood;
  };
  const Case cases[] = {
      {"want-reply env channel requests",
       kxtest::RawPacket::channelRequest("env", true, kxtest::rawString("KX_FLOOD") + kxtest::rawString("1"))},
      {"want-reply keepalive@openssh.com global requests",
       kxtest::RawPacket::globalRequest("keepalive@openssh.com", true)},
  };
  const int timeoutS = static_cast<int>(floodLimit.count());
  const Measured baseline = measure({});
  const bool rssKnown = baseline.run.maxRssKiB >= 0;
  std::string report = "peak RSS, plain run: " + std::to_string(baseline.run.maxRssKiB) + " KiB";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::RawSshServer server({true, {}, {c.flood}});
    ASSERT_TRUE(server.start());
    kxtest::ScratchDir dir;
    const nlohmann::json request = {
        {"op", "exec"},
        {"host", "127.0.0.1"},
        {"port", server.port()},
        {"user", "tester"},
        {"command", "run it"},
        {"timeoutS", timeoutS},
        {"knownHostsPath", dir / "known_hosts"},
        {"privateKeyB64", sshexec::base64Encode(kxtest::scriptedClientKey())},
    };
    const kxtest::KxRun run = kxtest::runKxSsh(dir, request);
    server.stop();
    kxtest::expectOneWholeLine(run);
    EXPECT_EQ(server.problem(), "");
    EXPECT_EQ(run.response.value("error", ""), "sshexec: run: the server stopped reading: more than " +
                                                   std::to_string(sshexec::maxUnsentBytes) +
                                                   " bytes wait to be sent");
    EXPECT_EQ(run.response.value("stdout", "?"), "") << "the partial result comes with the error";
    EXPECT_LT(run.took, std::chrono::seconds(timeoutS + 1));
    if (rssKnown && peakRssMeansLiveMemory) {
      EXPECT_LE(run.maxRssKiB, baseline.run.maxRssKiB + rssAllowanceKiB)
          << "peak RSS " << run.maxRssKiB << " KiB against " << baseline.run.maxRssKiB << " KiB";
    }
    report += "; " + std::string(c.name) + ": " + std::to_string(run.maxRssKiB) + " KiB, " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count()) + " ms";
  }
  RecordProperty("deaf_flood", report);
  std::printf("%s\n", report.c_str());
}

// The library's caller recognises the failure, and gets the partial result.
TEST(ExecUnasked, ServerStoppedReadingIsRecognisable) {
  kxtest::RawSshServer server({true, {}, {kxtest::RawPacket::channelRequest("kx-unknown@example.com", true)}});
  ASSERT_TRUE(server.start());
  kxtest::ScratchDir dir;
  Call call;
  call.timeout = floodLimit;
  const sshexec::ExecResult got = execOn(server, dir, call);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(sshexec::errorIs(got.err, sshexec::ErrServerStoppedReading)) << got.err.message();
  EXPECT_FALSE(sshexec::errorIs(got.err, sshexec::ErrTimeout));
  ASSERT_TRUE(got.result.has_value());
  EXPECT_LT(got.result->Duration, call.timeout + 1s);
}

}  // namespace
