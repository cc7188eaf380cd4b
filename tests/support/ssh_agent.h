// A real OpenSSH agent for tests: `ssh-agent -D` on a socket in a scratch
// directory, keys made with `ssh-keygen` and loaded with `ssh-add`; the
// agent is stopped and the directory removed on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "support/posix.h"
#include "support/scratch_dir.h"

namespace kxtest {

class SshAgent {
 public:
  SshAgent() = default;
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  // Starts the agent and waits (bounded) until it accepts connections.
  testing::AssertionResult start();

  // Makes a key pair without passphrase named `name` in the scratch
  // directory (`type` as ssh-keygen takes it) and adds it to the agent;
  // with `confirm`, as a key whose every use needs a confirmation, which
  // this agent refuses.
  testing::AssertionResult addNewKey(const std::string& name, const std::string& type = "ed25519",
                                     bool confirm = false);

  // A new client connection to the agent (close-on-exec), or -1.
  int connect() const;
  // The agent's socket, for programs that connect to it themselves.
  const std::string& socketPath() const { return socket_; }

  // Paths and contents of a key made by addNewKey.
  std::string privateKeyPath(const std::string& name) const { return dir_ / name; }
  // The public key line ("ssh-ed25519 AAAA... comment").
  std::string publicKeyLine(const std::string& name) const;
  // The SSH wire encoding of the public key.
  std::string publicKeyBlob(const std::string& name) const;

  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The SSH wire encoding of the key in an OpenSSH public key file; empty when
// it cannot be read.
std::string readPublicKeyBlob(const std::string& pubPath);

// Makes a key pair without passphrase with ssh-keygen at `path`.
testing::AssertionResult makeKeyPair(const std::string& path, const std::string& type,
                                     const std::string& comment);

}  // namespace kxtest
