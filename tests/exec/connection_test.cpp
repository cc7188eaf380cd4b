// run against a real sshd that re-keys often: the host key check runs again
// after every key exchange, and a refusal there ends the run. Plus the exit
// code table.
#include "sshexec/exec/connection.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "sshexec/keys/keyimport.h"
#include "support/servers/shared_sshd.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;

class RekeyTest : public kxtest::SharedSshd<RekeyTest> {
 public:
  // A new key exchange after every mebibyte in either direction.
  static testing::AssertionResult startServer(kxtest::TcpSshd& server) {
    return server.start("ed25519", {"RekeyLimit 1M"});
  }

 protected:
  void SetUp() override {
    SharedSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto key = parseUnencryptedPrivateKey(sshd_->userPrivateKey());
    ASSERT_TRUE(key) << key.error().message();
    auto signer = Signer::fromPrivateKey(std::move(*key));
    ASSERT_TRUE(signer) << signer.error().message();
    cfg_.user = sshd_->user();
    cfg_.signer = *signer;
  }
  std::string id() const { return "127.0.0.1:" + std::to_string(sshd_->port()); }

  ClientConfig cfg_;
};

TEST_F(RekeyTest, EveryKeyExchangeShowsItsKeyToTheCheck) {
  int checks = 0;
  cfg_.hostKeyCallback = [&](std::string_view host, std::string_view remote, const HostKey& key, Deadline) {
    ++checks;
    EXPECT_EQ(host, id());
    EXPECT_EQ(remote, id());
    EXPECT_EQ(key.fingerprint(), sshd_->hostKeyFingerprint());
    return Error();
  };
  int commits = 0;
  RunOutput out;
  const Error err = run(Context::background(), id(), cfg_, "head -c 4194304 /dev/zero", 20s, nullptr,
                        [&](Deadline) {
                          ++commits;
                          return Error();
                        },
                        out);
  ASSERT_FALSE(err) << err.message();
  // Every byte arrived, all of it on standard output.
  EXPECT_EQ(out.BytesOut, 4194304);
  EXPECT_EQ(out.Stdout.size(), 4194304u);
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_EQ(commits, 1);
  EXPECT_GE(checks, 3) << "the re-keys went unchecked";
}

TEST_F(RekeyTest, AKeyRefusedAtARekeyEndsTheRun) {
  int checks = 0;
  cfg_.hostKeyCallback = [&](std::string_view, std::string_view, const HostKey&, Deadline) {
    return ++checks == 1 ? Error() : Error::make("sshexec: refused by the test");
  };
  // The two steps of run, so that the capture, which keeps what arrived
  // before the failure, can be read afterwards.
  CommandCapture capture(nullptr, maxCapturedOutputBytes);
  auto client = connect(Context::background(), id(), cfg_, 20s, nullptr);
  ASSERT_TRUE(client) << client.error().message();
  RunOutput out;
  const Error err =
      runCommand(Context::background(), **client, "head -c 4194304 /dev/zero; echo finished", 20s, capture, out);
  EXPECT_EQ(err.message(), "sshexec: run: host key of the key re-exchange refused: sshexec: refused by the test");
  // Output did arrive before the refusal, and none of it is handed out.
  EXPECT_GT(capture.stdoutWriter().n(), 0);
  EXPECT_TRUE(out.Stdout.empty());
  EXPECT_EQ(out.BytesOut, 0);
  EXPECT_LT(capture.stdoutWriter().n(), 4194304) << "the run went on after the refusal";
  EXPECT_EQ(checks, 2);
}

TEST(ExitCode, FollowsTheStatusThenTheSignalTable) {
  const std::pair<const char*, int64_t> signals[] = {
      {"ABRT", 134}, {"ALRM", 142}, {"FPE", 136},  {"HUP", 129},  {"ILL", 132}, {"INT", 130},
      {"KILL", 137}, {"PIPE", 141}, {"QUIT", 131}, {"SEGV", 139}, {"TERM", 143}, {"USR1", 128},
      {"SIGTERM", 128}, {"term", 128}, {"", 128},
  };
  for (const auto& [name, code] : signals) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exitCodeForSignal(name), code);
    EXPECT_EQ(exitCodeFor(std::nullopt, std::string(name)), code);
  }
  EXPECT_EQ(exitCodeFor(0u, std::string("TERM")), 0);
  EXPECT_EQ(exitCodeFor(3u, std::string("TERM")), 3);
  EXPECT_EQ(exitCodeFor(4294967295u, std::nullopt), 4294967295);
  EXPECT_EQ(exitCodeFor(std::nullopt, std::nullopt), -1);
}

TEST(HostKeyAlgorithms, TheRecordedTypeComesFirstThenTheUsualList) {
  const std::string usual =
      "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
      "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";
  const struct {
    const char* recorded;
    std::string offered;
  } cases[] = {
      {"", usual},
      {"ssh-ed25519", usual},
      {"ecdsa-sha2-nistp256",
       "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
       "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256"},
      {"ecdsa-sha2-nistp521",
       "ecdsa-sha2-nistp521,ssh-ed25519,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
       "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256"},
      {"ssh-rsa",
       "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
       "ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com"},
      // Types the client never offers leave the order alone; the key is
      // then judged as any other (and refused as a mismatch).
      {"ssh-dss", usual},
      {"rsa-sha2-512", usual},
      {"ssh-ed25519 trailing", usual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    EXPECT_EQ(hostKeyAlgorithmsPreferring(c.recorded), c.offered);
  }
}

}  // namespace
}  // namespace sshexec
