// Host key values from libssh keys and from public key text.
//
// libssh keeps its blob exporter private, so the blob is the base64 export
// decoded again; the fingerprint is computed from the blob (codec/fingerprint)
// so that it never depends on libssh's formatting of it.
#include "sshexec/trust/hostkey.h"

#include <cstdint>

#include "sshexec/codec/base64.h"
#include "sshexec/codec/fingerprint.h"
#include "sshexec/base/sshlib.h"
#include "sshexec/base/text.h"
#include "sshexec/codec/wire.h"

namespace sshexec {
namespace {

// The first SSH string of a wire encoding (uint32 length, then the bytes),
// which by the protocol is the key's algorithm name; empty when malformed.
std::string_view leadingName(std::string_view blob) {
  WireReader r(blob);
  std::string_view name;
  if (!r.text(name)) return {};
  return name;
}

}  // namespace

ErrorOr<HostKey> HostKey::fromSshKey(ssh_key key) {
  ensureSshLibrary();
  if (key == nullptr) return Error::make("sshexec: no host key");

  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  if (name == nullptr || *name == '\0') {
    return Error::make("sshexec: unsupported host key type");
  }

  char* exported = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &exported) != SSH_OK || exported == nullptr) {
    return errorf("sshexec: export %s host key failed", name);
  }
  const SshCString owned(exported);

  std::string algorithm = name;
  std::string blob;
  if (Error err = base64Decode(owned.get(), blob)) {
    return errorf("sshexec: decode %s host key: %w", name, err);
  }
  // The algorithm name is written beside the blob in every record; a blob
  // that names another algorithm would make that record lie.
  if (leadingName(blob) != algorithm) {
    return errorf("sshexec: %s host key encoding names another algorithm", name);
  }

  auto fingerprint = keyFingerprint(blob);
  if (!fingerprint) return errorf("sshexec: host key fingerprint: %w", fingerprint.error());
  return HostKey(std::move(algorithm), std::move(blob), std::move(*fingerprint));
}

ErrorOr<HostKey> HostKey::parse(std::string_view text) {
  ensureSshLibrary();
  // Both fields go to libssh as C strings.
  if (hasNul(text)) return Error::make("sshexec: public key text holds a NUL byte");

  const std::string_view line = trimSpace(text);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return errorf("sshexec: public key text %q has no key", line);
  }
  const std::string type(line.substr(0, space));
  std::string_view rest = trimSpace(line.substr(space + 1));
  rest = rest.substr(0, rest.find_first_of(" \t"));  // a comment may follow

  const enum ssh_keytypes_e keyType = ssh_key_type_from_name(type.c_str());
  if (keyType == SSH_KEYTYPE_UNKNOWN) {
    return errorf("sshexec: unsupported public key type %q", type);
  }
  ssh_key raw = nullptr;
  const std::string b64(rest);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), keyType, &raw) != SSH_OK || raw == nullptr) {
    return errorf("sshexec: invalid %s public key", type);
  }
  const SshKey key(raw);
  auto hostKey = fromSshKey(key.get());
  if (!hostKey) return hostKey.error();
  // A text whose first field disagrees with the key its blob holds is not
  // the key it claims to be.
  if (hostKey->algorithm() != type) {
    return errorf("sshexec: public key text names %q but holds a %s key", type, hostKey->algorithm());
  }
  return hostKey;
}

}  // namespace sshexec
