// The exec operation when the link fails at any byte: the built kx-ssh, one
// JSON request on standard input, against a real sshd through a loopback
// proxy that cuts (FIN or reset) or stalls the link once N bytes have passed
// in one direction, N drawn over the whole session (version exchange, key
// exchange, authentication, the host-key commit, session open, exec, output,
// close). Every row must hold the same property: one whole response line and
// exit status 0; finished within the time limit plus one second of the
// fault; success only with the command's whole output and its true exit
// code; a known-hosts file that is empty or holds exactly the server's record.
//
// The sample is random; the seed is printed and, like the number of points,
// can be fixed: KX_SWEEP_SEED, KX_SWEEP_POINTS. KX_SWEEP_VERBOSE=1 prints
// every row's answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sshexec/codec/base64.h"
#include "support/cut_proxy.h"
#include "support/kx_process.h"
#include "support/scratch_dir.h"
#include "support/servers/shared_sshd.h"

namespace sshexec {
namespace {

using json = nlohmann::json;
using kxtest::CutPlan;
using kxtest::LinkDirection;
using kxtest::LinkFault;
using Clock = std::chrono::steady_clock;

// Small, so that a stalled row costs little; every phase (dial, handshake,
// session open, command) gets this much of its own.
constexpr int timeoutS = 2;
// How long after the fault a row may take beyond the time limit.
constexpr auto slack = std::chrono::seconds(1);

constexpr int defaultPoints = 64;
constexpr int stallPoints = 4;
// The sample's share of cut points near the end of the session, where the
// command's end and the last output cross.
constexpr std::uint64_t endRegionBytes = 32 * 1024;
// How far past the measured end the sample reaches: sessions differ by a
// few hundred bytes from run to run (the output's packets vary).
constexpr std::uint64_t pastEndBytes = 64;

// "from\n" ... "to\n", as seq prints them.
std::string numbers(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

// A command whose whole output and exit code can be checked exactly.
struct Scenario {
  const char* name;
  std::string command;
  std::string stdoutBytes;  // its whole standard output (standard error stays empty)
  int exitCode;
};

// About 229 KB in many packets, so that cut points land all through the
// output; then a non-zero exit code.
const Scenario& output() {
  static const Scenario s{"output", "seq 1 40000; exit 3", numbers(1, 40000), 3};
  return s;
}

// The shell exits (and the server reports its status) while a background
// job still holds the output open and writes the last 6,000 bytes 0.2 s
// later: the exit report precedes the output's end on the wire, whatever
// the timing.
const Scenario& tailAfterExit() {
  static const Scenario s{"tail after exit", "seq 1 39000; (sleep 0.2; seq 39001 40000) & exit 3",
                          numbers(1, 40000), 3};
  return s;
}

// Only the session's set-up and close: its byte counts bound the part of
// every session that comes before the output.
const Scenario& noOutput() {
  static const Scenario s{"no output", "exit 3", "", 3};
  return s;
}

// What one row did.
struct Outcome {
  int status = -1;       // the helper's exit status
  std::string line;      // everything it wrote on standard output
  json resp;             // the line parsed, or null when not one JSON object
  Clock::time_point finishedAt{};
  kxtest::LinkReport link;
  std::size_t links = 0;
  std::string knownHosts;  // the file after the run
  std::string record;      // the one record the file may hold
};

// A member of the response, or null when it is absent.
json member(const Outcome& o, const char* name) {
  if (!o.resp.is_object()) return json();
  const auto found = o.resp.find(name);
  return found == o.resp.end() ? json() : *found;
}

std::string errorOf(const Outcome& o) {
  const json error = member(o, "error");
  return error.is_string() ? error.get<std::string>() : std::string();
}

// The phase a row ended in, read from what the helper reports: the traffic
// itself is encrypted. In session order.
const std::vector<std::string>& phaseNames() {
  static const std::vector<std::string> names = {
      "dial", "key exchange", "authentication", "host-key commit", "open session", "exec request",
      "connection lost (output or close)", "command timed out", "success", "other",
  };
  return names;
}

std::string phaseOf(const Outcome& o) {
  if (!o.resp.is_object()) return "other";
  const std::string error = errorOf(o);
  if (!o.resp.contains("error")) return "success";
  if (error == "sshexec: command timed out") return "command timed out";
  static const std::pair<const char*, const char*> markers[] = {
      {"sshexec: dial ", "dial"},
      {"key exchange: ", "key exchange"},
      {"unable to authenticate", "authentication"},
      {"sshexec: commit authenticated host key: ", "host-key commit"},
      {"sshexec: open session: ", "open session"},
      {"exec request: ", "exec request"},
      {"sshexec: run: connection lost", "connection lost (output or close)"},
  };
  for (const auto& [marker, phase] : markers) {
    if (error.find(marker) != std::string::npos) return phase;
  }
  return "other";
}

// Every way the row breaks the property, empty when it holds.
std::vector<std::string> violations(const Outcome& o, const Scenario& s, const std::string& fingerprint) {
  std::vector<std::string> out;
  const auto fail = [&](const std::string& what) { out.push_back(what); };
  if (o.status != 0) fail("exit status " + std::to_string(o.status));
  if (o.line.empty() || o.line.back() != '\n' || o.line.find('\n') != o.line.size() - 1 || !o.resp.is_object()) {
    fail("not one whole JSON line: " + o.line.substr(0, 200));
    return out;
  }
  if (o.links != 1) fail(std::to_string(o.links) + " connections instead of one");
  if (o.link.faulted && o.finishedAt - o.link.faultedAt > std::chrono::seconds(timeoutS) + slack) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.finishedAt - o.link.faultedAt);
    fail("finished " + std::to_string(ms.count()) + " ms after the fault");
  }
  const std::string error = errorOf(o);
  if (!o.resp.contains("error")) {
    const json out = member(o, "stdout");
    const json err = member(o, "stderr");
    std::string stdoutBytes, stderrBytes;
    const bool decoded = out.is_string() && err.is_string() && !base64Decode(out.get<std::string>(), stdoutBytes) &&
                         !base64Decode(err.get<std::string>(), stderrBytes);
    if (!decoded) {
      fail("success with output that does not decode");
    } else if (stdoutBytes != s.stdoutBytes || !stderrBytes.empty()) {
      fail("success with " + std::to_string(stdoutBytes.size()) + " of " + std::to_string(s.stdoutBytes.size()) +
           " bytes of output and " + std::to_string(stderrBytes.size()) + " on standard error");
    }
    if (member(o, "exitCode") != s.exitCode) fail("success with exit code " + member(o, "exitCode").dump());
    if (o.resp.contains("truncated")) fail("success marked truncated");
  } else if (!o.link.faulted) {
    fail("failed although the link was never touched: " + error);
  }
  if (!o.knownHosts.empty() && o.knownHosts != o.record) fail("known hosts hold " + json(o.knownHosts).dump());
  // Each row has a known-hosts file of its own, so the record is there
  // exactly when this run made it.
  if (member(o, "newHostKey") != !o.knownHosts.empty()) {
    fail("newHostKey " + member(o, "newHostKey").dump() + " with known hosts " + json(o.knownHosts).dump());
  }
  if (member(o, "hostKeyFp") != "" && member(o, "hostKeyFp") != fingerprint) {
    fail("hostKeyFp " + member(o, "hostKeyFp").dump());
  }
  return out;
}

class ExecLinkFaultsTest : public kxtest::SharedSshd<ExecLinkFaultsTest> {
 public:
  // The sweep opens many sessions: the /bin/sh login user.
  static testing::AssertionResult startServer(kxtest::TcpSshd& server) {
    return server.start("ed25519", {}, kxtest::Login::shellUser);
  }

 protected:

  // Runs `s` through a proxy with `plan`, on a known-hosts file of its own.
  Outcome run(const Scenario& s, const CutPlan& plan) {
    const std::string knownHosts = dir_ / ("known_hosts." + std::to_string(++runs_));
    kxtest::CutProxy proxy;
    Outcome o;
    if (!proxy.start(sshd_->port(), plan)) {
      ADD_FAILURE() << "the proxy did not start";
      return o;
    }
    const json request = {{"op", "exec"},
                          {"host", "127.0.0.1"},
                          {"port", proxy.port()},
                          {"user", sshd_->user()},
                          {"command", s.command},
                          {"timeoutS", timeoutS},
                          {"knownHostsPath", knownHosts},
                          {"privateKeyB64", base64Encode(sshd_->userPrivateKey())}};
    const kxtest::KxRun r = kxtest::runKxSsh(dir_, request);
    o.finishedAt = Clock::now();
    proxy.stop();
    o.status = r.status;
    o.line = r.line;
    if (r.parsed) o.resp = r.response;
    const std::vector<kxtest::LinkReport> links = proxy.links();
    o.links = links.size();
    if (!links.empty()) o.link = links.front();
    o.knownHosts = kxtest::readFile(knownHosts);
    o.record = "127.0.0.1:" + std::to_string(proxy.port()) + " " + sshd_->hostKeyText() + "\n";
    return o;
  }

  kxtest::ScratchDir dir_;
  int runs_ = 0;
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' ? value : fallback;
}

// Bytes a session moves each way.
struct Totals {
  std::uint64_t clientToServer = 0;
  std::uint64_t serverToClient = 0;
  std::uint64_t of(LinkDirection d) const {
    return d == LinkDirection::clientToServer ? clientToServer : serverToClient;
  }
};

// One row of the sweep.
struct Row {
  const Scenario* scenario;
  CutPlan plan;
  const char* source;  // "sample", or what a fixed row is for
};

std::string describe(const Row& row) {
  std::ostringstream text;
  text << row.source << ": " << row.scenario->name << ", " << toString(row.plan.fault) << " after "
       << row.plan.afterBytes << " bytes " << toString(row.plan.direction);
  return text.str();
}

TEST_F(ExecLinkFaultsTest, EveryCutPointGivesOneAnswerOnTimeAndSuccessOnlyWithTheWholeOutput) {
  const std::uint64_t seed = envNumber("KX_SWEEP_SEED", std::random_device{}());
  const auto points = static_cast<int>(envNumber("KX_SWEEP_POINTS", defaultPoints));
  const bool verbose = envNumber("KX_SWEEP_VERBOSE", 0) != 0;
  std::mt19937_64 random(seed);
  const std::string fingerprint = sshd_->hostKeyFingerprint();

  // Reference runs through a proxy that only forwards: each must succeed
  // whole, and measures its session.
  std::map<const Scenario*, Totals> totals;
  for (const Scenario* s : {&noOutput(), &output(), &tailAfterExit()}) {
    SCOPED_TRACE(s->name);
    const Outcome o = run(*s, {});
    const std::vector<std::string> broken = violations(o, *s, fingerprint);
    ASSERT_TRUE(broken.empty()) << broken.front();
    ASSERT_FALSE(o.resp.contains("error")) << o.line.substr(0, 300);
    totals[s] = {o.link.clientToServer, o.link.serverToClient};
  }
  const Totals setup = totals[&noOutput()];
  const Totals whole = totals[&output()];
  std::cout << "[ sweep    ] seed " << seed << " (KX_SWEEP_SEED), " << points << " cut points (KX_SWEEP_POINTS) + "
            << stallPoints << " stalls; session " << whole.serverToClient << " bytes server->client, "
            << whole.clientToServer << " client->server; set-up and close alone " << setup.serverToClient << " / "
            << setup.clientToServer << "\n";

  // The sample: half over the set-up (version exchange to exec), a quarter
  // over the rest of the session, a quarter over its last 32 KiB; a few
  // points fall past the end, where nothing may go wrong.
  const auto draw = [&](LinkFault fault) {
    const auto direction = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? LinkDirection::clientToServer
                                                                                 : LinkDirection::serverToClient;
    const std::uint64_t pre = setup.of(direction);
    const std::uint64_t all = whole.of(direction);
    const std::uint64_t endFrom = all > pre + endRegionBytes ? all - endRegionBytes : pre;
    const int stratum = std::uniform_int_distribution<int>(0, 3)(random);
    const std::uint64_t lo = stratum < 2 ? 0 : stratum == 2 ? pre : endFrom;
    const std::uint64_t hi = stratum < 2 ? pre : all + pastEndBytes;
    return CutPlan{fault, direction, std::uniform_int_distribution<std::uint64_t>(lo, hi)(random)};
  };
  std::vector<Row> rows;
  for (int i = 0; i < points; ++i) {
    rows.push_back({&output(), draw(i % 2 == 0 ? LinkFault::fin : LinkFault::reset), "sample"});
  }
  for (int i = 0; i < stallPoints; ++i) rows.push_back({&output(), draw(LinkFault::stall), "sample"});
  // Fixed rows: the link gone before the server's first byte, or before the
  // client's; and a cut in the middle of the output's last 6,000 bytes, which
  // follow the exit report on the wire: success there means output lost.
  // Whether a random point falls between the two depends on the timing.
  rows.push_back({&output(), {LinkFault::fin, LinkDirection::serverToClient, 0}, "before the version exchange"});
  rows.push_back({&output(), {LinkFault::reset, LinkDirection::clientToServer, 0}, "before the version exchange"});
  const std::uint64_t tailEnd = totals[&tailAfterExit()].serverToClient;
  for (LinkFault fault : {LinkFault::fin, LinkFault::reset}) {
    rows.push_back({&tailAfterExit(), {fault, LinkDirection::serverToClient, tailEnd - 3000}, "after the exit report"});
  }

  // Phase -> fault -> count, and the span of cut points per direction.
  struct Tally {
    std::map<std::string, int> ended;
    std::uint64_t lo[2] = {UINT64_MAX, UINT64_MAX};
    std::uint64_t hi[2] = {0, 0};
    int n = 0;
    int broken = 0;  // rows that broke the property
  };
  std::map<std::string, Tally> tallies;
  std::vector<std::string> failed;
  for (const Row& row : rows) {
    const std::string what = describe(row);
    SCOPED_TRACE(what);
    const Outcome o = run(*row.scenario, row.plan);
    const std::string phase = phaseOf(o);
    Tally& t = tallies[phase];
    ++t.n;
    ++t.ended[o.link.faulted ? toString(row.plan.fault) : "not reached"];
    const int d = row.plan.direction == LinkDirection::clientToServer ? 0 : 1;
    t.lo[d] = std::min(t.lo[d], row.plan.afterBytes);
    t.hi[d] = std::max(t.hi[d], row.plan.afterBytes);
    if (verbose) {
      std::cout << "[ sweep    ] " << what << (o.link.faulted ? "" : " (not reached)") << ": " << phase << ": "
                << errorOf(o) << "\n";
    }
    const std::vector<std::string> broken = violations(o, *row.scenario, fingerprint);
    if (!broken.empty()) ++t.broken;
    for (const std::string& b : broken) {
      ADD_FAILURE() << b << "\n  error: " << errorOf(o);
      failed.push_back(what + ": " + b);
    }
  }

  for (const std::string& phase : phaseNames()) {
    const auto found = tallies.find(phase);
    if (found == tallies.end()) continue;
    const Tally& t = found->second;
    std::cout << "[ sweep    ] " << phase << ": " << t.n << " points (";
    const char* sep = "";
    for (const auto& [fault, n] : t.ended) {
      std::cout << sep << fault << " " << n;
      sep = ", ";
    }
    std::cout << ")";
    if (t.broken != 0) std::cout << ", " << t.broken << " BROKE THE PROPERTY";
    for (int d : {1, 0}) {
      if (t.lo[d] > t.hi[d]) continue;
      std::cout << (d == 1 ? "; server->client " : "; client->server ") << t.lo[d] << ".." << t.hi[d];
    }
    std::cout << "\n";
  }
  for (const std::string& f : failed) std::cout << "[ sweep    ] FAILED " << f << "\n";
}

}  // namespace
}  // namespace sshexec
