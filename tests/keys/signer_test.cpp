// Signer authentication against a real sshd: a private key held in memory
// and a key held by a real ssh-agent, reached through the agent signer.
#include "sshexec/keys/signer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include "sshexec/keys/agent.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/base/sshlib.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/servers/sshd.h"
#include "support/ssh_agent.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;
using kxtest::openDescriptorCount;

// One client session over a connected descriptor, torn down the way the
// session code must: libssh may already have closed the descriptor itself.
class Session {
 public:
  explicit Session(int fd) : s_(ssh_new()), fd_(fd) {}
  ~Session() {
    const int fd = ssh_get_fd(s_);
    ssh_disconnect(s_);
    ssh_free(s_);
    if (fd != -1) ::close(fd);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects as root with nothing ambient read; host key checks are not
  // this test's concern.
  testing::AssertionResult connect(const std::string& sshDir) {
    const bool no = false;
    if (ssh_options_set(s_, SSH_OPTIONS_FD, &fd_) != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1") != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_USER, "root") != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_SSH_DIR, sshDir.c_str()) != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519") != SSH_OK) {
      return testing::AssertionFailure() << "options: " << ssh_get_error(s_);
    }
    if (ssh_connect(s_) != SSH_OK) return testing::AssertionFailure() << "connect: " << ssh_get_error(s_);
    ssh_set_blocking(s_, 0);
    return testing::AssertionSuccess();
  }

  ssh_session get() const { return s_; }

 private:
  ssh_session s_;
  int fd_;
};

int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

class SignerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libssh writes to its agent socket without MSG_NOSIGNAL; the helper's
    // main ignores SIGPIPE the same way.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    ensureSshLibrary();
    const std::string why = kxtest::TestSshd::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(SignerTest, AuthenticatesWithAPrivateKeyOrThroughTheAgent) {
  struct Case {
    const char* name;
    bool viaAgent;      // the key sits in an agent rather than in memory
    const char* type;   // ssh-keygen key type
    bool authorized;    // the server lists the key
    const char* want;   // the error text, or empty for success
  };
  const Case cases[] = {
      {"key ed25519", false, "ed25519", true, ""},
      {"key rsa", false, "rsa", true, ""},
      {"agent ed25519", true, "ed25519", true, ""},
      {"agent rsa", true, "rsa", true, ""},
      {"key not authorized", false, "ed25519", false,
       "unable to authenticate: the server refused the public key"},
      {"agent key not authorized", true, "ed25519", false,
       "unable to authenticate: the server refused the public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::SshAgent agent;
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.addNewKey("user", c.type));
    kxtest::TestSshd sshd;
    const std::string stranger =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB stranger";
    ASSERT_TRUE(sshd.prepare({c.authorized ? agent.publicKeyLine("user") : stranger}));

    const int before = openDescriptorCount();
    {
      Signer signer;
      AgentConn conn;
      if (c.viaAgent) {
        auto made = agentSignerWithTimeout(agent.connect(), 20s);
        ASSERT_TRUE(made) << made.error().message();
        signer = made->signer;
        conn = std::move(made->conn);
      } else {
        ssh_key key = nullptr;
        ASSERT_EQ(ssh_pki_import_privkey_file(agent.privateKeyPath("user").c_str(), nullptr, refusePassphrase,
                                              nullptr, &key),
                  SSH_OK);
        auto made = Signer::fromPrivateKey(SshKey(key));
        ASSERT_TRUE(made) << made.error().message();
        signer = *made;
      }
      {
        Session session(sshd.connect());
        ASSERT_TRUE(session.connect(sshd.dir().path()));
        const Error err = signer.authenticate(session.get(), MonoClock::now() + 20s);
        EXPECT_EQ(err.message(), c.want);
      }
      if (c.viaAgent) {
        EXPECT_FALSE(conn.close());
      }
    }
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST_F(SignerTest, KeysReadFromEveryFormAuthenticate) {
  // Each form reaches libssh its own way: OpenSSH keys as they are, RSA and
  // DSA keys from PEM as PEM, ECDSA and Ed25519 keys from PEM carried over
  // into the OpenSSH format.
  for (const char* name : {"openssh-ecdsa521", "pem-rsa", "pem-ecdsa256", "pkcs8-rsa", "pkcs8-ecdsa384",
                           "openssl-pkcs1-rsa", "openssl-sec1-p384", "openssl-pkcs8-ed25519"}) {
    SCOPED_TRACE(name);
    const std::string fixture = std::string(KX_TEST_DATA_DIR) + "/keys/" + name;
    auto key = parseUnencryptedPrivateKey(kxtest::readFile(fixture + ".key"));
    ASSERT_TRUE(key) << key.error().message();
    auto signer = Signer::fromPrivateKey(std::move(*key));
    ASSERT_TRUE(signer) << signer.error().message();
    kxtest::TestSshd sshd;
    ASSERT_TRUE(sshd.prepare({kxtest::readFile(fixture + ".pub")}));
    Session session(sshd.connect());
    ASSERT_TRUE(session.connect(sshd.dir().path()));
    EXPECT_EQ(signer->authenticate(session.get(), MonoClock::now() + 20s).message(), "");
  }
}

TEST_F(SignerTest, AgentDeadlineThatHasPassedIsATimeOut) {
  kxtest::SshAgent agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.addNewKey("user"));
  kxtest::TestSshd sshd;
  ASSERT_TRUE(sshd.prepare({agent.publicKeyLine("user")}));

  auto made = agentSignerWithTimeout(agent.connect(), 1s);
  ASSERT_TRUE(made) << made.error().message();
  auto& [signer, conn] = *made;
  std::this_thread::sleep_until(conn.deadline() + 50ms);
  Session session(sshd.connect());
  ASSERT_TRUE(session.connect(sshd.dir().path()));
  const Error authErr = signer.authenticate(session.get(), MonoClock::now() + 20s);
  EXPECT_EQ(authErr.message(),
            "unable to authenticate: agent proxy: " + Error::fromErrno(ETIMEDOUT).message());
  EXPECT_TRUE(errorIsErrno(authErr, ETIMEDOUT));
}

TEST_F(SignerTest, ClosedAgentConnectionCannotSign) {
  kxtest::SshAgent agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.addNewKey("user"));
  kxtest::TestSshd sshd;
  ASSERT_TRUE(sshd.prepare({agent.publicKeyLine("user")}));

  auto made = agentSignerWithTimeout(agent.connect(), 20s);
  ASSERT_TRUE(made) << made.error().message();
  auto& [signer, conn] = *made;
  ASSERT_FALSE(conn.close());
  Session session(sshd.connect());
  ASSERT_TRUE(session.connect(sshd.dir().path()));
  EXPECT_EQ(signer.authenticate(session.get(), MonoClock::now() + 20s).message(),
            "unable to authenticate: agent proxy: agent connection is closed");
}

TEST(SignerNone, HoldsNoKeyAndCannotAuthenticate) {
  const Signer none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.publicKey(), nullptr);
  EXPECT_EQ(none.authenticate(nullptr, MonoClock::now()).message(), "unable to authenticate: no signing key");
  EXPECT_EQ(Signer::fromPrivateKey(SshKey()).error().message(), "signer: not a private key");
}

}  // namespace
}  // namespace sshexec
