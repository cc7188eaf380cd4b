// libFuzzer target: the host key a server presents, from its wire blob to
// the trust decision. Whatever blob the SSH library takes from a server,
// our host key value must either refuse it or give a key whose blob names
// its algorithm, whose fingerprint is the SHA-256 of that blob (as the
// library itself computes it), whose known-hosts text reads back as the same
// key, and which the known-hosts store records once under accept-new,
// accepts again under strict and tells apart from another host's key; a key
// whose record would not fit one known-hosts line is never recorded.
//
// Input: one mode byte, then the body. Mode bit 0 clear: the body is the
// blob as the server sends it in its key exchange reply; set: the body is
// public key text. Mode bit 1, for a blob, stretches it so that keys longer
// than a known-hosts line are reachable: the body's first three bytes are a
// 16-bit count (big-endian) and a filler byte, and that many filler bytes go
// in front of the contents of the blob's second field (an RSA key's
// exponent), its length raised to match.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "sshexec/codec/base64.h"
#include "sshexec/trust/hostkey.h"
#include "sshexec/trust/knownhosts.h"
#include "sshexec/trust/knownhosts_testing.h"
#include "sshexec/base/sshlib.h"
#include "sshexec/codec/wire.h"

namespace sshexec {
namespace {

// Another host key than most inputs hold: the mismatch case.
constexpr std::string_view otherKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEaW8+1JxB4yqwkqpXj7ocfS2LlMTp8l76GVAYQtR9LN";
constexpr std::string_view hostID = "[127.0.0.1]:2222";

// The key the SSH library makes of a server's blob: the blob's first string
// names the type, and the library's own reader takes the rest. (The
// library's blob importer is not exported; its base64 importer runs the
// same reader once the type is known.)
SshKey importServerBlob(std::string_view blob) {
  WireReader r(blob);
  std::string_view name;
  if (!r.text(name) || name.empty() || name.find('\0') != std::string_view::npos) return nullptr;
  const enum ssh_keytypes_e type = ssh_key_type_from_name(std::string(name).c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(base64Encode(blob).c_str(), type, &raw) != SSH_OK) return nullptr;
  return SshKey(raw);
}

// The blob with the second field stretched as the input's mode asks.
std::string stretched(std::string_view body) {
  if (body.size() < 3) return std::string(body);
  const std::size_t count = (std::size_t{static_cast<unsigned char>(body[0])} << 8) |
                            static_cast<unsigned char>(body[1]);
  const char filler = body[2];
  body.remove_prefix(3);
  WireReader r(body);
  std::string_view name;
  std::uint32_t length = 0;
  if (!r.text(name) || !r.u32(length)) return std::string(body);
  std::string out;
  putString(out, name);
  putU32(out, static_cast<std::uint32_t>(length + count));
  out.append(count, filler);
  out.append(asText(r.rest()));
  return out;
}

bool sameKey(const HostKey& a, const HostKey& b) {
  return a.algorithm() == b.algorithm() && a.blob() == b.blob() && a.fingerprint() == b.fingerprint();
}

// A file in a new directory under $TMPDIR (else /tmp), made once per run.
std::string scratchPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hostkey_fuzz.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir + "/known_hosts";
}

// The value's own promises, and what the SSH library says of the same key.
void checkValue(const HostKey& key, ssh_key handle) {
  WireReader r(key.blob());
  std::string_view name;
  if (!r.text(name) || name != key.algorithm() || key.algorithm().empty()) std::abort();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(key.blob().data(), key.blob().size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  const std::string_view sha(reinterpret_cast<const char*>(digest), digestLen);
  if (key.fingerprint() != "SHA256:" + base64EncodeUnpadded(sha) || key.fingerprint().size() != 50) std::abort();
  unsigned char* libHash = nullptr;
  size_t libHashLen = 0;
  if (ssh_get_publickey_hash(handle, SSH_PUBLICKEY_HASH_SHA256, &libHash, &libHashLen) != SSH_OK) std::abort();
  const bool agrees = std::string_view(reinterpret_cast<const char*>(libHash), libHashLen) == sha;
  ssh_clean_pubkey_hash(&libHash);
  if (!agrees) std::abort();

  // The blob is the library's own form: taken again, it stays the same key
  // (the library's comparison tells certificates apart even from
  // themselves, so for them the blobs alone are compared).
  SshKey again = importServerBlob(key.blob());
  if (!again) std::abort();
  const bool certificate = key.algorithm().ends_with("-cert-v01@openssh.com");
  if (!certificate && ssh_key_cmp(again.get(), handle, SSH_KEY_CMP_PUBLIC) != 0) std::abort();
  auto reexported = HostKey::fromSshKey(again.get());
  if (!reexported || !sameKey(*reexported, key)) std::abort();

  // The known-hosts text reads back as the same key, bare or dressed as a
  // line of a .pub file.
  const std::string text = marshalKey(key);
  for (const std::string& line : {text, " \t" + text + " host comment\n"}) {
    auto parsed = HostKey::parse(line);
    if (!parsed || !sameKey(*parsed, key)) std::abort();
  }
}

// The store's decisions on `key`: recorded once under accept-new, accepted
// under strict, and another key refused with the mismatch error.
void checkTrust(const HostKey& key) {
  static const std::string path = scratchPath();
  static const auto store = NewKnownHosts(path);
  static const auto other = HostKey::parse(otherKey);
  if (!other) std::abort();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) std::abort();

  const auto first = store->verifier(std::string(hostID), HostKeyPolicy::acceptNew);
  if (first->callback(hostID, "127.0.0.1:2222", key)) std::abort();
  const auto committed = first->commit();
  // A record is written only when it fits one line that reads back.
  const std::string record = std::string(hostID) + " " + marshalKey(key) + "\n";
  if (record.size() > maxKnownHostsLineBytes) {
    if (committed || ::access(path.c_str(), F_OK) == 0) std::abort();
    return;
  }
  if (!committed || !committed->added || committed->fingerprint != key.fingerprint()) std::abort();

  std::optional<std::string> found;
  if (store->withLock([&](LockedKnownHosts& locked) {
        auto looked = locked.lookup(hostID);
        if (!looked) return looked.error();
        found = *looked;
        return Error();
      })) {
    std::abort();
  }
  if (!found || *found != marshalKey(key)) std::abort();

  for (const HostKeyPolicy policy : {HostKeyPolicy::strict, HostKeyPolicy::acceptNew}) {
    const auto later = store->verifier(std::string(hostID), policy);
    if (later->callback(hostID, "127.0.0.1:2222", key)) std::abort();
    const auto nothing = later->commit();
    if (!nothing || nothing->added) std::abort();
    if (other->blob() == key.blob()) continue;
    const auto refusing = store->verifier(std::string(hostID), policy);
    const Error err = refusing->callback(hostID, "127.0.0.1:2222", *other);
    if (err.message() != hostKeyMismatch(hostID, other->fingerprint()).message()) std::abort();
  }
}

int noSync(int) { return 0; }

}  // namespace
}  // namespace sshexec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sshexec;
  ensureSshLibrary();
  // What the store writes need not reach the disk for these checks.
  testhooks::syncFd = &noSync;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  if ((data[0] & 1) != 0) {
    auto key = HostKey::parse(body);
    if (!key) return 0;
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(base64Encode(key->blob()).c_str(),
                                     ssh_key_type_from_name(key->algorithm().c_str()), &raw) != SSH_OK) {
      std::abort();
    }
    const SshKey handle(raw);
    checkValue(*key, handle.get());
    checkTrust(*key);
    return 0;
  }

  const SshKey handle = importServerBlob((data[0] & 2) != 0 ? stretched(body) : body);
  if (!handle) return 0;
  auto key = HostKey::fromSshKey(handle.get());
  if (!key) return 0;
  checkValue(*key, handle.get());
  checkTrust(*key);
  return 0;
}
