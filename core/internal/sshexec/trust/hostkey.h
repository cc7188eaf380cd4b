// A server's public host key as the trust store sees it: the SSH algorithm
// name, the SSH wire encoding and the OpenSSH SHA-256 fingerprint, taken from
// a libssh key or from OpenSSH public key text. Immutable once made.
#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>
#include <utility>

#include "sshexec/base/errors.h"

namespace sshexec {

// Thread-safety: an immutable value; copies may be used from any thread.
class HostKey {
 public:
  HostKey(const HostKey&) = default;
  HostKey& operator=(const HostKey&) = default;
  // Moving leaves the source holding no key (every field empty), which
  // every verifier refuses.
  HostKey(HostKey&& other) noexcept
      : algorithm_(std::exchange(other.algorithm_, {})),
        blob_(std::exchange(other.blob_, {})),
        fingerprint_(std::exchange(other.fingerprint_, {})) {}
  HostKey& operator=(HostKey&& other) noexcept {
    algorithm_ = std::exchange(other.algorithm_, {});
    blob_ = std::exchange(other.blob_, {});
    fingerprint_ = std::exchange(other.fingerprint_, {});
    return *this;
  }

  // The public part of a libssh key (a server's key, or any key libssh
  // parsed). Fails when libssh cannot name or export the key type, or when
  // the exported encoding does not begin with the key's own algorithm name.
  static ErrorOr<HostKey> fromSshKey(ssh_key key);

  // OpenSSH public key text, "<algorithm> <base64 blob> [comment]", as in a
  // .pub file or an authorized_keys line (leading and trailing white space
  // ignored). The blob is parsed by libssh, so only keys libssh understands
  // are accepted.
  static ErrorOr<HostKey> parse(std::string_view text);

  // The SSH protocol's name for the key type, for example "ssh-ed25519".
  const std::string& algorithm() const noexcept { return algorithm_; }
  // The key's SSH wire encoding (the public key blob).
  const std::string& blob() const noexcept { return blob_; }
  // "SHA256:" and the unpadded standard base64 of the SHA-256 digest of the
  // blob: 50 characters, as ssh-keygen -l prints it.
  const std::string& fingerprint() const noexcept { return fingerprint_; }

 private:
  HostKey(std::string algorithm, std::string blob, std::string fingerprint)
      : algorithm_(std::move(algorithm)), blob_(std::move(blob)), fingerprint_(std::move(fingerprint)) {}

  std::string algorithm_;
  std::string blob_;
  std::string fingerprint_;
};

}  // namespace sshexec
