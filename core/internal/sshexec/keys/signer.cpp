// The private-key signer and the authentication loop that every signer
// shares: libssh is driven in non-blocking mode and waited on with poll(2),
// so the caller's deadline bounds the exchange with the server.
#include "sshexec/keys/signer.h"

namespace sshexec {
namespace {

// Signs inside this process with a key libssh has parsed.
class PrivateKeyBackend final : public SignerBackend {
 public:
  PrivateKeyBackend(SshKey key, SshKey pub) : key_(std::move(key)), pub_(std::move(pub)) {}

  ssh_key publicKey() const noexcept override { return pub_.get(); }

  Error authenticate(ssh_session session, Deadline deadline, const Context& ctx) const override {
    return driveAuthentication(session, deadline, ctx, [&] {
      return ssh_userauth_publickey(session, nullptr, key_.get());
    });
  }

 private:
  SshKey key_;
  SshKey pub_;
};

Error authFailure(Error cause) { return errorf("unable to authenticate: %w", cause); }

}  // namespace

ErrorOr<Signer> Signer::fromPrivateKey(SshKey key) {
  ensureSshLibrary();
  if (!key || !ssh_key_is_private(key.get())) {
    return Error::make("signer: not a private key");
  }
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK || pub == nullptr) {
    return Error::make("signer: cannot derive the public key");
  }
  return Signer(std::make_shared<const PrivateKeyBackend>(std::move(key), SshKey(pub)));
}

Error Signer::authenticate(ssh_session session, Deadline deadline, const Context& ctx) const {
  if (!backend_) return Error::make("unable to authenticate: no signing key");
  return backend_->authenticate(session, deadline, ctx);
}

Error SignerBackend::driveAuthentication(ssh_session session, Deadline deadline, const Context& ctx,
                                         const std::function<int()>& attempt) {
  for (;;) {
    const int rc = attempt();
    switch (rc) {
      case SSH_AUTH_SUCCESS:
        return Error();
      case SSH_AUTH_DENIED:
        return authFailure(Error::withCauses("the server refused the public key", {ErrAuthRefused}));
      case SSH_AUTH_PARTIAL:
        // Only one method is ever offered, so a demand for more is a refusal.
        return authFailure(Error::withCauses("the server requires further authentication methods", {ErrAuthRefused}));
      case SSH_AUTH_AGAIN:
        break;
      default: {
        const char* text = ssh_get_error(session);
        return authFailure(Error::make(text && *text ? text : "library failure"));
      }
    }

    // Wait until the session's socket moves, the caller cancels or the
    // deadline passes.
    auto waited = waitSession(session, deadline, ctx);
    if (!waited) return authFailure(waited.error());
    if (Error err = waitError(*waited, ctx)) return authFailure(err);
  }
}

}  // namespace sshexec
