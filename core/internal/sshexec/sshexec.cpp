// Executor construction and key resolution.
#include "sshexec.h"

#include "keyfile.h"
#include "keyimport.h"

namespace sshexec {

namespace testhooks {
// Optional hook, null unless set, that WipeOnExit calls after wiping so the wiped bytes can be
// inspected.
void (*afterKeyBytesWiped)(const SecretBytes& bytes) = nullptr;
}  // namespace testhooks

Executor New(std::shared_ptr<KeyResolver> keys, std::string knownHostsPath, Duration timeout) {
  // A zero or negative timeout falls back to defaultTimeout.
  return Executor(std::move(keys), NewKnownHosts(std::move(knownHostsPath)),
                  timeout > Duration::zero() ? timeout : defaultTimeout);
}

// Prefers Name and falls back to Addr only when Name is empty.
std::string refLabel(const HostRef& ref) { return ref.Name.empty() ? ref.Addr : ref.Name; }

namespace {

// Wipes the key bytes when resolution ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(SecretBytes& bytes) : bytes_(bytes) {}
  // Wipes first, then hands the already wiped bytes to the hook.
  ~WipeOnExit() {
    bytes_.wipe();
    if (testhooks::afterKeyBytesWiped) testhooks::afterKeyBytesWiped(bytes_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  SecretBytes& bytes_;
};

}  // namespace

// KeyName takes precedence over KeyPath; a ref with neither yields ErrNoKey without touching any
// key source.
ErrorOr<Signer> Executor::signer(const HostRef& ref) const {
  SecretBytes bytes;
  if (!ref.KeyName.empty()) {
    if (!keys_) return errorf("%w: no key resolver configured", ErrNoKey);
    auto value = keys_->SecretValue(ref.KeyName);
    if (!value) return errorf("sshexec: resolve key %q: %w", ref.KeyName, value.error());
    bytes = std::move(*value);  // transferred: wiped below
  } else if (!ref.KeyPath.empty()) {
    auto value = readKeyFile(ref.KeyPath);
    if (!value) return errorf("sshexec: read key file: %w", value.error());
    bytes = std::move(*value);  // transferred: wiped below
  } else {
    return ErrNoKey;
  }
  // Set up only after bytes holds the key, so every return below, including parse failures, wipes
  // it.
  WipeOnExit wipe(bytes);

  // An empty key source counts as no key rather than a parse error.
  if (bytes.empty()) return ErrNoKey;
  auto key = parseUnencryptedPrivateKey(bytes.view());
  if (!key) return errorf("sshexec: parse private key for %s: %w", refLabel(ref), key.error());
  auto signer = Signer::fromPrivateKey(std::move(*key));
  if (!signer) return errorf("sshexec: parse private key for %s: %w", refLabel(ref), signer.error());
  return signer;
}

}  // namespace sshexec
