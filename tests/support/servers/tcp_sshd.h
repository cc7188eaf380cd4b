// A real OpenSSH server listening on loopback for tests of the whole exec
// path: `sshd -D -E <log> -f <config>` on 127.0.0.1 (and ::1 where the system has
// it) on a free port, with its own host key, authorized keys and
// configuration in a scratch directory, logging in as the current user or
// as the /bin/sh login user of shell_user.h.
// Needs root (privilege separation); tests skip without it. Stopped and
// reaped on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace kxtest {

// Whom the server lets in.
enum class Login {
  currentUser,  // the user running the test
  shellUser,    // the /bin/sh login user: for tests that open many sessions
};

class TcpSshd {
 public:
  TcpSshd() = default;
  ~TcpSshd();
  TcpSshd(const TcpSshd&) = delete;
  TcpSshd& operator=(const TcpSshd&) = delete;

  // Why this machine cannot run the server, or empty when it can.
  static std::string unavailableReason();

  // Makes the host key ("host_key", `hostKeyType` as ssh-keygen takes it)
  // and a user key pair ("user", ed25519) whose public half is authorized,
  // then starts the server and waits (bounded) until it accepts.
  // `extraConfig` lines are appended to the configuration.
  testing::AssertionResult start(const std::string& hostKeyType = "ed25519",
                                 const std::vector<std::string>& extraConfig = {},
                                 Login login = Login::currentUser);

  // Stops the server and starts it again on the same port with the host
  // key files `hostKeys` (private key paths) instead of its own, and with
  // `extraConfig`: a server that was upgraded or re-installed.
  testing::AssertionResult restart(const std::vector<std::string>& hostKeys,
                                   const std::vector<std::string>& extraConfig = {});

  // Adds a public key line to the authorized keys (read afresh by the
  // server for every login).
  testing::AssertionResult authorize(const std::string& publicKeyLine);

  int port() const { return port_; }
  // True when the server also listens on ::1.
  bool ipv6() const { return ipv6_; }
  // The login name the server lets in. Thread-safe once started.
  std::string user() const;

  // The user's private key file text (OpenSSH format, unencrypted).
  std::string userPrivateKey() const;
  // The host key as a known_hosts key text: "<algorithm> <base64 blob>".
  std::string hostKeyText() const;
  // The host key's "SHA256:..." fingerprint as ssh-keygen prints it.
  std::string hostKeyFingerprint() const;

  // What the server has logged so far (debug level: every request it
  // received is named).
  std::string log() const;

  const ScratchDir& dir() const { return dir_; }

 private:
  // Writes the configuration and starts sshd, waiting (bounded) until it
  // accepts.
  testing::AssertionResult launch(const std::vector<std::string>& hostKeys,
                                  const std::vector<std::string>& extraConfig);

  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::string loginName_;  // empty: the current user
};

// A loopback TCP listener that accepts connections and never says a word:
// the peer a handshake time-out is tested against. Closed on destruction.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback TCP listener whose queue of connections is full and never
// accepted from: a further connect to it stays pending (the system drops
// its SYN) until the client gives up. The peer a dial that never completes
// is tested against. Closed on destruction.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  // 0 when the queue could not be filled.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> queued_;  // the connections that fill the queue
};

// A loopback port on which nothing listens (bound once, then released).
int closedPort();

}  // namespace kxtest
