// Signer: the one credential an exec call authenticates with, either a
// private key held in memory or a key held by an SSH agent. Session code
// calls authenticate() and never needs to know which kind it has.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <utility>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/sshlib.h"
#include "sshexec/base/timeouts.h"

namespace sshexec {

// Marks an authentication the server refused (see withMarker): it turned
// the key down, or asked for further methods.
inline const Error ErrAuthRefused = Error::make("authentication refused");

// How one kind of signer proves possession of its key to an SSH server.
// Implementations are immutable after construction except for what they
// document, and may be shared by several Signer copies.
class SignerBackend {
 public:
  virtual ~SignerBackend() = default;

  // The public half, owned by the backend.
  virtual ssh_key publicKey() const noexcept = 0;

  // See Signer::authenticate.
  virtual Error authenticate(ssh_session session, Deadline deadline, const Context& ctx) const = 0;

 protected:
  // Drives one non-blocking libssh authentication call to its end: `attempt`
  // is called again while it answers SSH_AUTH_AGAIN, with one poll(2) on the
  // session's socket in between, bounded by `deadline` and `ctx`. Maps the
  // final answer to an error (none for SSH_AUTH_SUCCESS).
  static Error driveAuthentication(ssh_session session, Deadline deadline, const Context& ctx,
                                   const std::function<int()>& attempt);
};

// A copyable handle on one signing key. Copies share the key; the default
// value holds none. Thread-safety: a Signer may be copied and read from any
// thread; authenticate() follows the session's own one-thread rule.
class Signer {
 public:
  Signer() = default;
  explicit Signer(std::shared_ptr<const SignerBackend> backend) noexcept
      : backend_(std::move(backend)) {}

  // A signer over a private key that is already parsed; the key is
  // transferred. Fails only when the public half cannot be derived.
  static ErrorOr<Signer> fromPrivateKey(SshKey key);

  // True when a key is held.
  explicit operator bool() const noexcept { return backend_ != nullptr; }

  // The public key (no private parts), owned by the signer and valid as long
  // as any copy of it lives; nullptr for a signer that holds none.
  ssh_key publicKey() const noexcept { return backend_ ? backend_->publicKey() : nullptr; }

  // Authenticates `session` (connected, key exchange done, user set) with
  // public-key authentication offering exactly this key. The session should
  // be non-blocking so that `deadline` bounds the whole exchange; every wait
  // (the agent's too) ends when `ctx` ends. Call it at most once per session.
  //
  // Errors: a refusal by the server (ErrAuthRefused), a library failure,
  // the agent's own failure, or a time-out, recognisable through
  // errorIsErrno(err, ETIMEDOUT) whether the deadline or the agent's
  // deadline ran out (ErrWaitTimedOut); a cancellation carries the
  // context's error.
  Error authenticate(ssh_session session, Deadline deadline, const Context& ctx = Context::background()) const;

 private:
  std::shared_ptr<const SignerBackend> backend_;
};

}  // namespace sshexec
