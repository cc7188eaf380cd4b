// The native host's example (examples/posix_spawn/spawn_with_agent.c) run as
// a host runs it: it starts the built kx-ssh through posix_spawn with a real
// ssh-agent's connection on descriptor 3, and the helper signs with the
// agent's key against a real sshd on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sshexec/codec/base64.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/servers/tcp_sshd.h"
#include "support/ssh_agent.h"

namespace {

using json = nlohmann::json;

TEST(PosixSpawnExample, TheHelperSignsWithTheAgentOnDescriptorThree) {
  if (const std::string why = kxtest::TcpSshd::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  kxtest::TcpSshd sshd;
  ASSERT_TRUE(sshd.start("ed25519", {}, kxtest::Login::shellUser));
  kxtest::SshAgent agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.addNewKey("only"));
  ASSERT_TRUE(sshd.authorize(agent.publicKeyLine("only")));
  kxtest::ScratchDir dir;

  // No inline key: the agent on descriptor 3 is the only way to sign.
  const json request = {{"op", "exec"},
                        {"host", "127.0.0.1"},
                        {"port", sshd.port()},
                        {"user", sshd.user()},
                        {"command", "echo spawned"},
                        {"timeoutS", 10},
                        {"knownHostsPath", dir / "known_hosts"},
                        {"agentFD", 3}};
  const kxtest::RunResult run =
      kxtest::runWithInput({KX_SPAWN_EXAMPLE, KX_BINARY, agent.socketPath()}, request.dump());
  ASSERT_EQ(run.status, 0) << run.captured;
  const json response = json::parse(run.captured, nullptr, false);
  ASSERT_TRUE(response.is_object()) << run.captured;
  EXPECT_FALSE(response.contains("error")) << run.captured;
  EXPECT_EQ(response.value("stdout", ""), sshexec::base64Encode("spawned\n"));
  EXPECT_EQ(response.value("exitCode", -1), 0);
  EXPECT_EQ(response.value("hostKeyFp", ""), sshd.hostKeyFingerprint());
}

}  // namespace
