// A real Dropbear server on loopback for interoperation tests:
// `dropbear -F -E -s -p 127.0.0.1:<port> -P <pid file> -r <host key>...`
// (optionally `-b <banner>`) on a free port, with host keys made by
// dropbearkey in a scratch directory. It lets in the /bin/sh login user of
// shell_user.h, reading that user's ~/.ssh/authorized_keys: hold a
// ShellUserKeys lease while it is used. Needs root (to log in another user)
// and the Debian package dropbear-bin; tests skip without them. Stopped and
// reaped on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace kxtest {

class DropbearServer {
 public:
  DropbearServer() = default;
  ~DropbearServer();
  DropbearServer(const DropbearServer&) = delete;
  DropbearServer& operator=(const DropbearServer&) = delete;

  // Why this machine cannot run the server, or empty when it can.
  static std::string unavailableReason();

  // Makes one host key per entry of `hostKeyTypes` (as `dropbearkey -t`
  // takes them: "ed25519", "ecdsa", "rsa"), then starts the server with all
  // of them, sending `banner` before authentication when it is not empty,
  // and waits (bounded) until it accepts.
  testing::AssertionResult start(const std::vector<std::string>& hostKeyTypes, const std::string& banner = "");

  int port() const { return port_; }
  // The login name the server lets in.
  const std::string& user() const { return user_; }

  // The host key of `type` (as given to start) as a known_hosts key text,
  // "<algorithm> <base64 blob>", and its "SHA256:..." fingerprint as
  // `dropbearkey -y` prints it; empty for a type the server has no key of.
  std::string hostKeyText(const std::string& type) const;
  std::string hostKeyFingerprint(const std::string& type) const;

  // What the server has logged so far (a line per connection and login).
  std::string log() const;

 private:
  struct HostKey {
    std::string text;
    std::string fingerprint;
  };

  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string user_;
  std::map<std::string, HostKey> hostKeys_;
};

}  // namespace kxtest
