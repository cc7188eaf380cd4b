// A real tinysshd on loopback for interoperation tests. tinysshd speaks SSH
// on its standard input and output and never listens itself, so the fixture
// listens on 127.0.0.1 (a free port) and, on a thread of its own, starts
// `tinysshd -v <key directory>` for each connection it accepts, with the
// socket as both streams. The host key (Ed25519, the only kind tinysshd has)
// is made by tinysshd-makekey in a scratch directory. It lets in the /bin/sh
// login user of shell_user.h, reading that user's ~/.ssh/authorized_keys:
// hold a ShellUserKeys lease while it is used. Needs root (to log in another
// user) and the Debian package tinysshd; tests skip without them. On
// destruction it stops accepting, then ends (SIGTERM) and reaps every
// tinysshd still running.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "sshexec/base/unique_fd.h"
#include "support/scratch_dir.h"

namespace kxtest {

class TinysshdServer {
 public:
  TinysshdServer() = default;
  ~TinysshdServer();
  TinysshdServer(const TinysshdServer&) = delete;
  TinysshdServer& operator=(const TinysshdServer&) = delete;

  // Why this machine cannot run the server, or empty when it can.
  static std::string unavailableReason();

  // Makes the host key, then listens and starts the accepting thread.
  testing::AssertionResult start();

  int port() const { return port_; }
  // The login name the server lets in.
  const std::string& user() const { return user_; }

  // The host key as a known_hosts key text, "ssh-ed25519 <base64 blob>",
  // as tinysshd-printkey prints it, and its "SHA256:..." fingerprint as
  // `ssh-keygen -l` prints it.
  const std::string& hostKeyText() const { return hostKeyText_; }
  const std::string& hostKeyFingerprint() const { return hostKeyFingerprint_; }

  // What the servers have logged so far (verbose: a line per connection,
  // login and end).
  std::string log() const;

 private:
  // The accepting thread: serves until the stop pipe becomes readable.
  void serve();

  ScratchDir dir_;
  int port_ = 0;
  std::string user_;
  std::string hostKeyText_;
  std::string hostKeyFingerprint_;
  sshexec::UniqueFd listener_;
  sshexec::UniqueFd log_;
  sshexec::UniqueFd stopRead_;
  sshexec::UniqueFd stopWrite_;
  std::thread acceptor_;
  // The tinysshd processes started; touched by the accepting thread only
  // until it is joined.
  std::vector<pid_t> children_;
};

}  // namespace kxtest
