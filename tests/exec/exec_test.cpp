// Exec end to end against a real OpenSSH server on loopback: exit codes,
// capture and the shared output budget, host key trust, the dial and
// handshake failures, time-outs and cancellation, recordings, several calls at
// once on one executor, and the refusals made before anything reaches the
// server.
#include "sshexec/exec/sshexec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sshexec/base/io.h"
#include "sshexec/base/unique_fd.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/keys/statickey.h"
#include "sshexec/trust/knownhosts_testing.h"
#include "support/scratch_dir.h"
#include "support/servers/shared_sshd.h"
#include "support/servers/tcp_sshd.h"
#include "support/ssh_agent.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;
using kxtest::readFile;
using kxtest::writeFile;

// Fixture on the shared OpenSSH server; gtest builds a fresh instance per test, so each test gets
// its own ScratchDir and starts with no known_hosts file, which several tests check is still
// absent at the end.
class ExecTest : public kxtest::SharedSshd<ExecTest> {
 protected:
  // Returns early when the shared server is skipped or failed, so key_ is read only from a started
  // server.
  void SetUp() override {
    SharedSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture user's private key text, served by every executor() through staticKey.
    key_ = sshd_->userPrivateKey();
  }

  // An executor whose key resolver hands out the fixture user's key.
  Executor executor(Duration timeout = 20s) const {
    // Every executor in a test points at the same known_hosts file in dir_, so a record written by
    // one call is seen by the next.
    return New(std::make_shared<staticKey>(key_), dir_ / "known_hosts", timeout);
  }
  // A HostRef for the shared server's user and port, with HostKey left unset; the policy loop in
  // AcceptNewRecordsTheFirstKeyAndFindsItAfterwards shows that an empty policy is accepted.
  HostRef ref(const std::string& addr = "127.0.0.1") const {
    HostRef r;
    r.Addr = addr;
    r.User = sshd_->user();
    r.Port = sshd_->port();
    r.KeyName = "stdin";
    return r;
  }
  // The identity a record is stored under. It joins address and port plainly, which matches hostID
  // only for addresses without a colon; IPv6 identities are bracketed (see FormsTheHostIdentity).
  std::string id(const std::string& addr = "127.0.0.1") const {
    return addr + ":" + std::to_string(sshd_->port());
  }
  // The exact known_hosts line a first accept writes: identity, a space, the server's host key
  // text, a newline.
  std::string record(const std::string& identity) const { return identity + " " + sshd_->hostKeyText() + "\n"; }

  std::string key_;
  kxtest::ScratchDir dir_;
};

// Exit signals map to 128 plus the signal number, e.g. TERM (15) gives 143 and KILL (9) gives 137;
// the table expects USR1 to give plain 128.
TEST_F(ExecTest, RunsTheCommandAndMapsItsEnd) {
  struct Case {
    const char* cmd;
    std::string out;   // captured standard output
    std::string err;   // captured standard error
    int64_t exitCode;  // the mapped exit code
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0},
      {"printf abc; exit 3", "abc", "", 3},
      {"exit 255", "", "", 255},
      // A shell killed by a signal: the server sends only the exit signal.
      {"kill -TERM $$", "", "", 143},
      {"kill -KILL $$", "", "", 137},
      {"kill -USR1 $$", "", "", 128},
      // The command reads end of input at once.
      {"cat; echo done", "done\n", "", 0},
  };
  // One executor for every case: the first case records the key and the rest find it.
  const Executor e = executor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Exec hands back an optional result and an error together, unpacked here by a structured
    // binding.
    auto [result, err] = e.Exec(Context::background(), ref(), c.cmd, Opts{});
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Stdout, c.out);
    EXPECT_EQ(result->Stderr, c.err);
    EXPECT_EQ(result->ExitCode, c.exitCode);
    // BytesOut counts both streams together, e.g. "out\n" plus "err\n" gives 8.
    EXPECT_EQ(result->BytesOut, static_cast<int64_t>(c.out.size() + c.err.size()));
    EXPECT_FALSE(result->Truncated);
    EXPECT_EQ(result->HostKeyFP, sshd_->hostKeyFingerprint());
    EXPECT_GT(result->Duration, Duration::zero());
  }
}

// Both streams share one 8 MiB (8388608 byte) capture budget. For 5 MiB to each stream, standard
// output is kept whole (5242880) and standard error gets the remaining 8388608 - 5242880 = 3145728
// bytes. BytesOut still counts all 10485760 bytes produced. Filling the budget exactly (4 MiB + 4
// MiB) is not truncation.
TEST_F(ExecTest, BothStreamsDrawOnOneEightMebibyteBudget) {
  struct Case {
    const char* cmd;
    std::size_t out;   // bytes kept of standard output
    std::size_t err;   // bytes kept of standard error
    int64_t bytesOut;  // every byte produced
    bool truncated;
  };
  const Case cases[] = {
      {"head -c 10485760 /dev/zero", 8388608, 0, 10485760, true},
      {"head -c 8388608 /dev/zero", 8388608, 0, 8388608, false},
      {"head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2", 4194304, 4194304, 8388608, false},
      {"head -c 5242880 /dev/zero; head -c 5242880 /dev/zero >&2; exit 4", 5242880, 3145728, 10485760, true},
  };
  const Executor e = executor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [result, err] = e.Exec(Context::background(), ref(), c.cmd, Opts{});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(result->Stdout.size(), c.out);
    EXPECT_EQ(result->Stderr.size(), c.err);
    EXPECT_EQ(result->BytesOut, c.bytesOut);
    EXPECT_EQ(result->Truncated, c.truncated);
    // The kept bytes are only the zeros the command wrote, with nothing else mixed in.
    EXPECT_EQ(result->Stdout.find_first_not_of('\0'), std::string::npos);
  }
}

TEST_F(ExecTest, AcceptNewRecordsTheFirstKeyAndFindsItAfterwards) {
  const Executor e = executor();
  std::vector<std::pair<std::string, std::string>> accepted;
  Opts opts;
  // Called once per key newly accepted into the file, with the host identity and the fingerprint.
  opts.OnHostKeyAccept = [&](const std::string& host, const std::string& fp) { accepted.emplace_back(host, fp); };

  auto [first, err1] = e.Exec(Context::background(), ref(), "true", opts);
  ASSERT_FALSE(err1) << err1.message();
  EXPECT_TRUE(first->NewHostKey);
  EXPECT_EQ(first->HostKeyFP, sshd_->hostKeyFingerprint());
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0], std::make_pair(id(), sshd_->hostKeyFingerprint()));
  EXPECT_EQ(readFile(dir_ / "known_hosts"), record(id()));

  // A recorded key is found under every valid policy, the empty one included, and nothing is added
  // or reported again.
  for (const char* policy : {"accept-new", "strict", ""}) {
    SCOPED_TRACE(policy);
    HostRef r = ref();
    r.HostKey = policy;
    auto [again, err2] = e.Exec(Context::background(), r, "true", opts);
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_FALSE(again->NewHostKey);
    EXPECT_EQ(again->HostKeyFP, sshd_->hostKeyFingerprint());
  }
  EXPECT_EQ(accepted.size(), 1u);
  EXPECT_EQ(readFile(dir_ / "known_hosts"), record(id()));
}

// Eight calls race on a host that is not yet recorded; exactly one of them may record it and
// report it as new.
TEST_F(ExecTest, CallsAtOnceOnOneExecutorRecordTheNewHostOnce) {
  constexpr int calls = 8;
  // Generous: eight handshakes at once on a loaded machine, possibly under
  // a sanitizer; no call should come near it.
  const Executor e = executor(60s);
  // Atomic because the callback runs on the calling threads at the same time.
  std::atomic<int> accepted{0};
  Opts opts;  // shared by every call, as a host application may do
  // Counts only the expected host and fingerprint, so a callback with other values would leave the
  // count short.
  opts.OnHostKeyAccept = [&](const std::string& host, const std::string& fp) {
    if (host == id() && fp == sshd_->hostKeyFingerprint()) ++accepted;
  };
  // Holds every thread until all eight are ready, so the handshakes and the first record overlap
  // as much as possible.
  std::latch start(calls);
  // Sized up front so each thread writes only its own slot and the vector never grows while
  // threads run.
  std::vector<ExecResult> results(calls);
  std::vector<std::thread> running;
  for (int i = 0; i < calls; ++i) {
    // i is captured by value; the per-call number in the output shows whether output from one
    // session reached another call's result.
    running.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] =
          e.Exec(Context::background(), ref(), "echo out" + n + "; echo err" + n + " >&2", opts);
    });
  }
  // Joined before the results are read, since the threads write them.
  for (auto& t : running) t.join();

  int added = 0;
  for (int i = 0; i < calls; ++i) {
    SCOPED_TRACE(i);
    const auto& [result, err] = results[static_cast<std::size_t>(i)];
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Stdout, "out" + std::to_string(i) + "\n");
    EXPECT_EQ(result->Stderr, "err" + std::to_string(i) + "\n");
    EXPECT_EQ(result->ExitCode, 0);
    EXPECT_EQ(result->HostKeyFP, sshd_->hostKeyFingerprint());
    added += result->NewHostKey ? 1 : 0;
  }
  // One call saw the host as new, the callback fired once and the file holds one line, although
  // all eight calls succeeded.
  EXPECT_EQ(added, 1);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(readFile(dir_ / "known_hosts"), record(id()));
}

TEST_F(ExecTest, RefusesAChangedOrUnknownKeyBeforeTheCommandRuns) {
  // A well-formed key line that is not the server's, recorded to force a mismatch.
  const std::string otherKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";
  struct Case {
    const char* policy;
    bool recorded;     // known_hosts holds another key for the host
    std::string want;  // the error after "sshexec: handshake <id>: "
  };
  // The refusal names the presented key's fingerprint, not the recorded one.
  const std::string fp = sshd_->hostKeyFingerprint();
  const Case cases[] = {
      {"accept-new", true, "sshexec: host key mismatch for " + id() + " (" + fp +
                               "); refusing possible MITM or re-provision"},
      {"strict", true, "sshexec: host key mismatch for " + id() + " (" + fp +
                           "); refusing possible MITM or re-provision"},
      {"strict", false, "sshexec: unknown host key for " + id() + " and hostkey policy is strict"},
  };
  const Executor e = executor();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.recorded ? " recorded" : " unknown"));
    ::unlink((dir_ / "known_hosts").c_str());
    const std::string before = c.recorded ? id() + " " + otherKey + "\n" : "";
    if (c.recorded) writeFile(dir_ / "known_hosts", before);
    HostRef r = ref();
    r.HostKey = c.policy;
    // The command touches this file, so its absence proves the command never ran on the server,
    // which shares this machine's file system.
    const std::string marker = dir_ / "ran";
    auto [result, err] = e.Exec(Context::background(), r, "touch " + marker, Opts{});
    EXPECT_EQ(err.message(), "sshexec: handshake " + id() + ": " + c.want);
    EXPECT_FALSE(errorIs(err, ErrTimeout));
    ASSERT_TRUE(result);
    // A refused handshake still reports the key the server presented.
    EXPECT_EQ(result->HostKeyFP, fp);
    EXPECT_FALSE(result->NewHostKey);
    EXPECT_TRUE(result->Stdout.empty());
    EXPECT_EQ(::access(marker.c_str(), F_OK), -1) << "the command ran";
    // A refusal writes nothing, even under accept-new.
    EXPECT_EQ(readFile(dir_ / "known_hosts"), before);
  }
}

// The policy is checked before anything else: with a null resolver, any key lookup would end with
// ErrNoKey instead.
TEST_F(ExecTest, RefusesAnInvalidPolicyBeforeAnythingElse) {
  // No key resolver: resolving a key would fail with ErrNoKey instead.
  const Executor e = New(nullptr, dir_ / "known_hosts", 5s);
  // Matching is exact and case-sensitive, with no trimming; "yes" is refused too.
  for (const char* policy : {"Strict", "accept_new", " strict", "strict ", "ACCEPT-NEW", "yes"}) {
    SCOPED_TRACE(policy);
    HostRef r = ref();
    r.HostKey = policy;
    Opts opts;
    // A recording path is set to show that no recording file is created before the policy check.
    opts.RecordPath = dir_ / "rec.cast";
    auto [result, err] = e.Exec(Context::background(), r, "true", opts);
    EXPECT_EQ(err.message(), errorf("sshexec: invalid hostkey policy %q", std::string(policy)).message());
    // No partial result comes back at all, unlike the refusals made during the handshake.
    EXPECT_FALSE(result);
    EXPECT_EQ(::access(opts.RecordPath.c_str(), F_OK), -1);
  }
}

// NUL bytes in the address, and ports outside 1 to 65535, fail in the dial and return a partial
// result; NUL bytes in the user or command are refused earlier and return none. 65536 + 22 = 65558
// is refused, not wrapped back to 22.
TEST_F(ExecTest, RefusesTextsACApiWouldCutAndPortsOutOfRange) {
  struct Case {
    std::string addr;
    std::string user;
    std::string cmd;
    int64_t port;
    std::string want;  // the whole error text
    bool result;       // a partial Result comes back (the dial was tried)
  };
  const std::string p = std::to_string(sshd_->port());
  // The explicit lengths keep the embedded NUL, which a C string would end at.
  const Case cases[] = {
      {std::string("127.0.0.1\0x", 11), "", "true", sshd_->port(),
       "sshexec: dial " + std::string("127.0.0.1\0x", 11) + ":" + p +
           ": lookup \"127.0.0.1\\x00x\": the name holds a NUL byte",
       true},
      {"127.0.0.1", std::string("ro\0ot", 5), "true", sshd_->port(),
       "sshexec: invalid user \"ro\\x00ot\": it holds a NUL byte", false},
      {"127.0.0.1", "", std::string("true\0; touch x", 14), sshd_->port(),
       "sshexec: invalid command: it holds a NUL byte", false},
      {"127.0.0.1", "", "true", -1,
       "sshexec: dial 127.0.0.1:-1: address 127.0.0.1:-1: invalid port \"-1\" (must be a number from 1 to 65535)",
       true},
      {"127.0.0.1", "", "true", 65536,
       "sshexec: dial 127.0.0.1:65536: address 127.0.0.1:65536: invalid port \"65536\" (must be a number from 1 "
       "to 65535)",
       true},
      {"127.0.0.1", "", "true", 65536 + 22,
       "sshexec: dial 127.0.0.1:65558: address 127.0.0.1:65558: invalid port \"65558\" (must be a number from 1 "
       "to 65535)",
       true},
      {"", "", "true", 22, "sshexec: dial :22: address :22: no host name", true},
      {"[::1]", "", "true", 22, "sshexec: dial [[::1]]:22: address [[::1]]:22: unexpected '[' in address", true},
  };
  // No case gets as far as a connection, so nothing may create known_hosts, as checked after the
  // loop.
  const Executor e = executor(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HostRef r = ref(c.addr);
    r.User = c.user;
    r.Port = c.port;
    auto [result, err] = e.Exec(Context::background(), r, c.cmd, Opts{});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(result.has_value(), c.result);
  }
  EXPECT_EQ(::access((dir_ / "known_hosts").c_str(), F_OK), -1);
}

// Any address holding a colon is bracketed, even one already bracketed or one that is a host:port
// text; an IPv4 address is not.
TEST_F(ExecTest, FormsTheHostIdentity) {
  EXPECT_EQ(hostID("10.0.0.5", 22), "10.0.0.5:22");
  EXPECT_EQ(hostID("fe80::1", 2222), "[fe80::1]:2222");
  EXPECT_EQ(hostID("[::1]", 22), "[[::1]]:22");
  EXPECT_EQ(hostID("host:22", 22), "[host:22]:22");

  // Port 0 dials port 22 and names it in the identity.
  HostRef r = ref();
  // Port 0 is taken as 22; only the prefix of the message, which names port 22, is checked.
  r.Port = 0;
  auto [result, err] = executor(5s).Exec(Context::background(), r, "true", Opts{});
  EXPECT_EQ(err.message().rfind("sshexec: dial 127.0.0.1:22: ", 0), 0u) << err.message();
}

// Name is dialled when Addr is empty; when both are given, Addr wins. Both cases share one record
// under the address identity, so the name does not enter the identity.
TEST_F(ExecTest, UsesTheNameWhenNoAddressIsGivenAndTheCallersSigner) {
  struct Case {
    const char* name;
    const char* addr;
  };
  const Case cases[] = {{"127.0.0.1", ""}, {"web", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.addr);
    HostRef r = ref(c.addr);
    r.Name = c.name;
    auto [result, err] = executor().Exec(Context::background(), r, "echo named", Opts{});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(result->Stdout, "named\n");
  }
  EXPECT_EQ(readFile(dir_ / "known_hosts"), record(id()));

  // A signer in the options wins: neither the resolver (there is none) nor
  // the key file is consulted.
  auto key = parseUnencryptedPrivateKey(key_);
  ASSERT_TRUE(key) << key.error().message();
  auto signer = Signer::fromPrivateKey(std::move(*key));
  ASSERT_TRUE(signer);
  HostRef r = ref();
  // Key name and path point at nothing, so success shows that neither was consulted.
  r.KeyName = "absent";
  r.KeyPath = dir_ / "no-such-key";
  Opts opts;
  opts.Signer = *signer;
  // A null resolver, so only the signer in opts can authenticate.
  auto [result, err] = New(nullptr, dir_ / "known_hosts", 20s).Exec(Context::background(), r, "echo signed", opts);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result->Stdout, "signed\n");
}

// Needs a server reachable on the IPv6 loopback; the record is stored under the bracketed
// identity.
TEST_F(ExecTest, ReachesTheServerOverIPv6WithABracketedIdentity) {
  if (!sshd_->ipv6()) GTEST_SKIP() << "no IPv6 loopback";
  auto [result, err] = executor().Exec(Context::background(), ref("::1"), "echo six", Opts{});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result->Stdout, "six\n");
  EXPECT_EQ(readFile(dir_ / "known_hosts"), record("[::1]:" + std::to_string(sshd_->port())));
}

// A refused connect fails at once as a dial error, not as a time-out, and no host key was seen.
TEST_F(ExecTest, AClosedPortIsADialErrorNotATimeOut) {
  const int port = kxtest::closedPort();
  HostRef r = ref();
  r.Port = port;
  auto [result, err] = executor(5s).Exec(Context::background(), r, "true", Opts{});
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(err.message(), "sshexec: dial " + target + ": connect " + target + ": connection refused");
  EXPECT_FALSE(errorIs(err, ErrTimeout));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->HostKeyFP.empty());
}

// A listener that accepts and never speaks; the 1 s in opts overrides the executor's 20 s.
TEST_F(ExecTest, ASilentPeerTimesOutInTheHandshake) {
  kxtest::SilentListener silent;
  HostRef r = ref();
  r.Port = silent.port();
  Opts opts;
  opts.Timeout = 1s;
  auto [result, err] = executor().Exec(Context::background(), r, "true", opts);
  EXPECT_EQ(err.message(), "sshexec: sshexec: command timed out during handshake: key exchange: connection timed out");
  EXPECT_TRUE(errorIs(err, ErrTimeout));
  ASSERT_TRUE(result);
  EXPECT_GE(result->Duration, 1s);
}

TEST_F(ExecTest, ACommandPastItsTimeLimitIsKilled) {
  const std::string pidFile = dir_ / "pid";
  Opts opts;
  // Room for the command to start on a busy machine.
  opts.Timeout = 5s;
  // The shell writes its own PID and then execs sleep, which keeps that PID, so the file names the
  // process to kill afterwards.
  auto [result, err] =
      executor().Exec(Context::background(), ref(), "echo $$ > " + pidFile + "; echo early; exec sleep 30", opts);
  EXPECT_EQ(err.message(), "sshexec: command timed out");
  EXPECT_TRUE(errorIs(err, ErrTimeout));
  ASSERT_TRUE(result);
  // The "early" line was produced, but a timed-out run returns no output and counts none.
  EXPECT_TRUE(result->Stdout.empty()) << "output before a time-out is not handed out";
  EXPECT_EQ(result->BytesOut, 0);

  // The server received the "signal" request. OpenSSH acts on it only for
  // sessions behind privilege separation, which a root login is not, so
  // the command itself may outlive the connection here; it is ended by the
  // test.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Polls the server's log every 20 ms for up to 20 s, since the signal request reaches the server
  // after the call has returned.
  while (sshd_->log().find("req signal") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(sshd_->log().find("req signal"), std::string::npos) << "no signal request reached the server";
  const std::string pid = readFile(pidFile);
  ASSERT_FALSE(pid.empty()) << "the command never started";
  ::kill(std::stoi(pid), SIGKILL);
}

// Cancelling the context ends each phase within about a second. It is reported as a time-out that
// also carries ErrCanceled, and each error text names the phase.
TEST_F(ExecTest, AContextThatEndsStopsEachPhase) {
  kxtest::SilentListener silent;
  struct Case {
    const char* name;
    bool silentPeer;       // connect to a peer that never speaks
    bool cancelFirst;      // cancelled before Exec is called
    bool lockHeld;         // the known-hosts lock is held elsewhere
    const char* cmd;
    std::string want;
  };
  const Case cases[] = {
      {"before the dial", false, true, false, "true",
       "sshexec: sshexec: command timed out during dial: context canceled"},
      {"during the handshake", true, false, false, "true",
       "sshexec: sshexec: command timed out during handshake: context canceled"},
      {"waiting for the known-hosts lock", false, false, true, "true",
       "sshexec: sshexec: command timed out during handshake: context canceled"},
      {"while the command runs", false, false, false, "sleep 30",
       "sshexec: sshexec: command timed out: context canceled"},
  };
  const Executor e = executor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing held at the end of each iteration releases the lock before the next case.
    UniqueFd held;
    if (c.lockHeld) {
      // An exclusive flock on the lock file the executor uses, so the call waits on it inside the
      // handshake.
      held.reset(::open((dir_ / "known_hosts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(held);
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    }
    auto made = Context::withCancel();
    ASSERT_TRUE(made);
    const Context ctx = *made;
    // The early case cancels before Exec; the canceller thread still runs for every case.
    if (c.cancelFirst) ctx.cancel();
    // Cancels a copy of the context after 1 s, by which time the call is in the phase under test.
    std::thread canceller([ctx = ctx] {
      std::this_thread::sleep_for(1s);
      ctx.cancel();
    });
    HostRef r = ref();
    if (c.silentPeer) r.Port = silent.port();
    const auto began = MonoClock::now();
    auto [result, err] = e.Exec(ctx, r, c.cmd, Opts{});
    // Within 1 s of the cancel (made after 1 s), long before the 20 s limit.
    EXPECT_LT(MonoClock::now() - began, 2s);
    canceller.join();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(errorIs(err, ErrTimeout));
    EXPECT_TRUE(errorIs(err, ErrCanceled));
    ASSERT_TRUE(result);
  }
}

TEST_F(ExecTest, LeavesNoDescriptorOpenOnAnyWayOut) {
  kxtest::SilentListener silent;
  struct Case {
    const char* name;
    // 0 keeps the shared server's port.
    int port;          // 0: the server's
    const char* cmd;
    bool fails;
  };
  const Case cases[] = {
      {"success", 0, "echo hi", false},
      {"closed port", kxtest::closedPort(), "true", true},
      {"silent peer", silent.port(), "true", true},
      {"command time-out", 0, "sleep 3", true},
  };
  const Executor e = executor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRef r = ref();
    if (c.port != 0) r.Port = c.port;
    Opts opts;
    // Failing cases stop at 1 s; "sleep 3" therefore ends as a command time-out.
    opts.Timeout = 1s;
    if (!c.fails) opts.Timeout = 20s;
    // A recording file is opened too, so its descriptor is counted as well.
    opts.RecordPath = dir_ / "rec.cast";
    // The count before and after must match, on success and on each failure.
    const int before = kxtest::openDescriptorCount();
    auto [result, err] = e.Exec(Context::background(), r, c.cmd, opts);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    EXPECT_EQ(kxtest::openDescriptorCount(), before);
  }
}

// The lines of a recording, each parsed as JSON.
std::vector<nlohmann::json> castLines(const std::string& text) {
  // Each line is parsed on its own; a line that is not JSON throws and fails the test.
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST_F(ExecTest, RecordsTheEchoAndTheOutputToAFileOrASink) {
  const Executor e = executor();
  // A path in a subdirectory the test never creates; for the file case the recording is expected
  // to exist there afterwards.
  const std::string path = dir_ / "sub/rec.cast";
  for (bool toSink : {false, true}) {
    SCOPED_TRACE(toSink ? "sink" : "file");
    Opts opts;
    opts.RecordPath = path;
    auto sink = std::make_shared<StringSink>();
    // When a sink is given as well as a path, the sink wins: no file is written and Recording
    // stays empty.
    if (toSink) opts.RecordSink = sink;
    ::unlink(path.c_str());
    auto [result, err] = e.Exec(Context::background(), ref(), "echo out; echo err >&2", opts);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(result->Recording, toSink ? "" : path);
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, !toSink);
    const std::string text = toSink ? sink->bytes : readFile(path);
    const auto lines = castLines(text);
    ASSERT_GE(lines.size(), 3u) << text;
    // An asciicast v2 header with an 80 by 24 terminal, then one input event echoing the command
    // as "$ <command>\r\n", then output events.
    EXPECT_EQ(lines[0]["version"], 2);
    EXPECT_EQ(lines[0]["width"], 80);
    EXPECT_EQ(lines[0]["height"], 24);
    EXPECT_EQ(lines[1][1], "i");
    EXPECT_EQ(lines[1][2], "$ echo out; echo err >&2\r\n");
    std::string output;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i][1], "o");
      output += lines[i][2].get<std::string>();
    }
    // The order of the two streams in the recording is not fixed.
    EXPECT_TRUE(output == "out\nerr\n" || output == "err\nout\n") << output;
    EXPECT_EQ(result->Stdout, "out\n") << "the echo is not part of the output";
    // 8 is "out\n" plus "err\n"; the echoed command is not counted.
    EXPECT_EQ(result->BytesOut, 8);
  }
}

// A recording sink that refuses every write. The recorder buffers a short
// run's recording whole, so the refusal first shows when it is finalised.
class RefusingSink final : public ByteSink {
 public:
  // Fails every write, so no recording can be finalised.
  ErrorOr<std::size_t> write(std::string_view) override { return Error::make("refused by the test"); }
};

// With a sink that cannot be finalised, a run that otherwise succeeded fails with
// ErrRecordingFailed.
TEST_F(ExecTest, ARecordingThatCannotBeFinalisedFailsAGoodRunAndHandsOutNoOutput) {
  Opts opts;
  opts.RecordSink = std::make_shared<RefusingSink>();
  auto [result, err] = executor().Exec(Context::background(), ref(), "echo out; echo err >&2; exit 3", opts);
  EXPECT_EQ(err.message(), "sshexec: finalize recording (fail-closed): refused by the test");
  EXPECT_TRUE(errorIs(err, ErrRecordingFailed));
  ASSERT_TRUE(result);
  // The run's own members stay; its output does not.
  EXPECT_EQ(result->HostKeyFP, sshd_->hostKeyFingerprint());
  EXPECT_GT(result->Duration, Duration::zero());
  EXPECT_EQ(result->Stdout, "");
  EXPECT_EQ(result->Stderr, "");
  // The command exited 3, yet the exit code is 0, like the other output members.
  EXPECT_EQ(result->ExitCode, 0);
  EXPECT_EQ(result->BytesOut, 0);
  EXPECT_FALSE(result->Truncated);
}

// Even when the dial fails, the recording is finalised with its header and the echo, and no output
// lines.
TEST_F(ExecTest, ARecordingOfAnUnreachableHostHoldsTheHeaderAndTheEcho) {
  HostRef r = ref();
  r.Port = kxtest::closedPort();
  Opts opts;
  opts.RecordPath = dir_ / "rec.cast";
  auto [result, err] = executor(5s).Exec(Context::background(), r, "uptime", opts);
  EXPECT_EQ(err.message().rfind("sshexec: dial ", 0), 0u) << err.message();
  ASSERT_TRUE(result);
  // The path is reported even though the run failed.
  EXPECT_EQ(result->Recording, opts.RecordPath);
  const auto lines = castLines(readFile(opts.RecordPath));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1][1], "i");
  EXPECT_EQ(lines[1][2], "$ uptime\r\n");
}

TEST_F(ExecTest, AKnownHostsLockHeldElsewhereEndsTheHandshakeAtItsDeadline) {
  const std::string lockPath = dir_ / "known_hosts.lock";
  // Holds the exclusive lock for the whole call, so the executor's wait for it runs into the 1 s
  // limit.
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Opts opts;
  opts.Timeout = 1s;
  const std::string marker = dir_ / "ran";
  auto [result, err] = executor().Exec(Context::background(), ref(), "touch " + marker, opts);
  ::close(held);
  EXPECT_EQ(err.message(),
            "sshexec: sshexec: command timed out during handshake: sshexec: lock known_hosts (fail-closed): flock " +
                lockPath + ": another holder kept the lock past the time limit");
  EXPECT_TRUE(errorIs(err, ErrTimeout));
  // Neither the record nor the command happened.
  EXPECT_EQ(::access((dir_ / "known_hosts").c_str(), F_OK), -1);
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
}

// The record is read before the key exchange, to ask for its key type
// first: a file that cannot be read stops the call there, fail-closed.
TEST_F(ExecTest, AKnownHostsFileThatCannotBeReadStopsTheHandshake) {
  // A dangling symlink in place of known_hosts: the error is ELOOP rather than a missing target,
  // so the open refuses to follow the link.
  const std::string knownHosts = dir_ / "known_hosts";
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), knownHosts.c_str()), 0);
  const std::string marker = dir_ / "ran";
  auto [result, err] = executor().Exec(Context::background(), ref(), "touch " + marker, Opts{});
  EXPECT_EQ(err.message(), "sshexec: handshake " + id() + ": sshexec: read known_hosts: sshexec: open \"" +
                               knownHosts + "\": too many levels of symbolic links");
  EXPECT_TRUE(errorIsErrno(err, ELOOP));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->NewHostKey);
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
}

TEST_F(ExecTest, AFailedCommitStopsBeforeTheSessionOpens) {
  // Swaps the sync hook for one that fails with EIO; the original is put back right after the
  // call, so later tests sync for real.
  const testhooks::SyncFn old = testhooks::syncFd;
  testhooks::syncFd = [](int) {
    errno = EIO;
    return -1;
  };
  const std::string marker = dir_ / "ran";
  auto [result, err] = executor().Exec(Context::background(), ref(), "touch " + marker, Opts{});
  testhooks::syncFd = old;
  // The commit happens after authentication and before the session opens, so the command never
  // runs and the key is not reported as new.
  EXPECT_EQ(err.message(), "sshexec: commit authenticated host key: sshexec: record known_hosts (fail-closed): sync " +
                               (dir_ / "known_hosts") + ": input/output error");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->NewHostKey);
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
}

// A freshly made key that the server does not accept: the login is refused after the host key was
// seen.
TEST_F(ExecTest, ARefusedLoginIsAHandshakeError) {
  kxtest::ScratchDir other;
  ASSERT_TRUE(kxtest::makeKeyPair(other / "k", "ed25519", "stranger"));
  const std::string strangerKey = readFile(other / "k");
  const Executor e = New(std::make_shared<staticKey>(strangerKey), dir_ / "known_hosts", 20s);
  auto [result, err] = e.Exec(Context::background(), ref(), "true", Opts{});
  EXPECT_EQ(err.message(),
            "sshexec: handshake " + id() + ": unable to authenticate: the server refused the public key");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->HostKeyFP, sshd_->hostKeyFingerprint());
  EXPECT_FALSE(result->NewHostKey) << "an unauthenticated connection records nothing";
  // Keys are recorded only after authentication, so the file is never created.
  EXPECT_EQ(::access((dir_ / "known_hosts").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace sshexec

namespace sshexec {
namespace {

using namespace std::chrono_literals;

// A server that gains a host key of another type (an upgrade, a
// re-install that makes every key type) still proves the recorded key when
// asked for that type first: both policies succeed with the recorded
// fingerprint and nothing is written. A server that lost the recorded key
// is refused under both, with nothing written.
TEST(ExecRecordedKeyType, IsAskedForFirstWhenTheServerGainsAnotherType) {
  // Skips when a per-test OpenSSH server cannot be run here.
  if (const std::string why = kxtest::TcpSshd::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    // The type of the server's one host key at first contact, in ssh-keygen's naming.
    const char* recordedType;  // the server's only host key when first met, as ssh-keygen takes it
  };
  for (const Case& c : {Case{"ecdsa"}, Case{"rsa"}}) {
    SCOPED_TRACE(c.recordedType);
    kxtest::TcpSshd sshd;
    // A server of its own per case, started with only a host key of that type.
    ASSERT_TRUE(sshd.start(c.recordedType));
    const std::string ed25519 = sshd.dir() / "host_ed25519";
    // An ed25519 host key added later; its public half gives the fingerprint in the mismatch
    // message.
    ASSERT_TRUE(kxtest::makeKeyPair(ed25519, "ed25519", "host"));
    auto added = HostKey::parse(kxtest::readFile(ed25519 + ".pub"));
    ASSERT_TRUE(added);

    kxtest::ScratchDir dir;
    const std::string knownHosts = dir / "known_hosts";
    // Builds a new executor for each call; all of them share one known_hosts file.
    const auto call = [&](const char* policy) {
      HostRef ref;
      ref.Addr = "127.0.0.1";
      ref.Port = sshd.port();
      ref.User = sshd.user();
      ref.HostKey = policy;
      ref.KeyName = "stdin";
      return New(std::make_shared<staticKey>(sshd.userPrivateKey()), knownHosts, 20s)
          .Exec(Context::background(), ref, "echo ok", Opts{});
    };

    // The first contact records the key of the first type.
    ExecResult first = call("accept-new");
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_TRUE(first.result->NewHostKey);
    const std::string record = "127.0.0.1:" + std::to_string(sshd.port()) + " " + sshd.hostKeyText() + "\n";
    ASSERT_EQ(kxtest::readFile(knownHosts), record);

    // With both keys, the client asks for the recorded type first, gets the recorded key and
    // writes nothing.
    ASSERT_TRUE(sshd.restart({sshd.dir() / "host_key", ed25519}));
    for (const char* policy : {"accept-new", "strict"}) {
      SCOPED_TRACE(std::string("both key types, ") + policy);
      ExecResult got = call(policy);
      EXPECT_FALSE(got.err) << got.err.message();
      ASSERT_TRUE(got.result);
      EXPECT_EQ(got.result->Stdout, "ok\n");
      EXPECT_EQ(got.result->HostKeyFP, sshd.hostKeyFingerprint());
      EXPECT_FALSE(got.result->NewHostKey);
      EXPECT_EQ(kxtest::readFile(knownHosts), record);
    }

    // With only the ed25519 key left, a recorded host presents another key: a mismatch under both
    // policies, never a new host.
    ASSERT_TRUE(sshd.restart({ed25519}));
    for (const char* policy : {"accept-new", "strict"}) {
      SCOPED_TRACE(std::string("only the new key type, ") + policy);
      ExecResult got = call(policy);
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), "sshexec: handshake 127.0.0.1:" + std::to_string(sshd.port()) +
                                       ": sshexec: host key mismatch for 127.0.0.1:" + std::to_string(sshd.port()) +
                                       " (" + added->fingerprint() + "); refusing possible MITM or re-provision");
      ASSERT_TRUE(got.result);
      EXPECT_FALSE(got.result->NewHostKey);
      EXPECT_EQ(kxtest::readFile(knownHosts), record);
    }
  }
}

}  // namespace
}  // namespace sshexec
