// What a server sends that the helper never asked for, against the scripted
// server: channel requests that want an answer get a refusal at once (a
// server that waits for it is not left waiting), and floods of channel
// requests, channel opens, global requests and IGNORE messages leave the
// helper's peak memory where a plain run leaves it. Memory is read as the
// operating system reports it for the finished kx-ssh process.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/exec/sshexec.h"
#include "support/kx_process.h"
#include "support/scratch_dir.h"
#include "support/scripted_exec.h"
#include "support/scripted_server.h"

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

}  // namespace
