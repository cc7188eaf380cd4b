// Key import and normalisation. Every key is first reduced to its first PEM
// block, and the decision "encrypted or not" is taken here from that block's
// label and headers (and, for openssh-key-v1, its cipher name) before any
// library parses it: libssh must never see an encrypted key, since without a
// passphrase OpenSSL would prompt on the terminal or read standard input,
// and libssh crashes on OpenSSH keys under AEAD ciphers. Decryption is ours
// for openssh-key-v1 and OpenSSL's, with an explicit passphrase callback,
// for PEM.
#include "keyimport.h"

#include <openssl/decoder.h>
#include <openssl/err.h>

#include <array>
#include <cstring>
#include <string>

#include "openssh_key.h"
#include "pem.h"
#include "text.h"

namespace sshexec {
namespace {

// The legacy (RFC 1421) private key labels and OpenSSL's name of each type.
struct LegacyType {
  std::string_view label;
  const char* keyType;
};
constexpr std::array<LegacyType, 3> kLegacyTypes = {{
    {"RSA PRIVATE KEY", "RSA"},
    {"EC PRIVATE KEY", "EC"},
    {"DSA PRIVATE KEY", "DSA"},
}};
constexpr std::string_view kPkcs8Type = "PRIVATE KEY";
constexpr std::string_view kEncryptedPkcs8Type = "ENCRYPTED PRIVATE KEY";

const LegacyType* legacyType(std::string_view label) {
  for (const LegacyType& t : kLegacyTypes) {
    if (t.label == label) return &t;
  }
  return nullptr;
}

bool procTypeEncrypted(const PemBlock& block) {
  const auto procType = block.header("Proc-Type");
  return procType && procType->find("ENCRYPTED") != std::string_view::npos;
}

Error notEncrypted() { return Error::make("ssh: key is not passphrase-protected"); }
Error unsupportedType(std::string_view label) { return errorf("ssh: unsupported key type %q", label); }

// OpenSSL reports failures through a per-thread queue; what our calls leave
// there must not surface in some later, unrelated call.
struct ClearOpenSslErrors {
  ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// libssh's passphrase callback: it never supplies one, and records that one
// was asked for.
int refusePassphrase(const char*, char*, std::size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// OpenSSL's passphrase callback: hands over the passphrase, or refuses when
// there is none or when it does not fit the decoder's buffer, which OpenSSL
// would otherwise silently cut.
struct PassphraseSource {
  std::string_view passphrase;
  bool tooLong = false;
};
int supplyPassphrase(char* buf, std::size_t size, std::size_t* len, const OSSL_PARAM[], void* arg) {
  auto* source = static_cast<PassphraseSource*>(arg);
  if (source->passphrase.empty()) return 0;
  if (source->passphrase.size() > size) {
    source->tooLong = true;
    return 0;
  }
  std::memcpy(buf, source->passphrase.data(), source->passphrase.size());
  *len = source->passphrase.size();
  return 1;
}

std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

struct DecoderDeleter {
  void operator()(OSSL_DECODER_CTX* ctx) const noexcept { OSSL_DECODER_CTX_free(ctx); }
};

// Decodes a PEM block (legacy or PKCS #8) with OpenSSL, decrypting it with
// `passphrase` when it is encrypted. OpenSSL is given the judged block alone,
// re-armoured with its headers.
ErrorOr<EvpKey> decodePem(const PemBlock& block, std::string_view passphrase, const char* keyType) {
  const SecretBytes text = encodePemBlock(block);
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  PassphraseSource source{passphrase};
  const unsigned char* data = text.data();
  std::size_t size = text.size();
  const bool decoded = ctx && OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), supplyPassphrase, &source) == 1 &&
                       OSSL_DECODER_from_data(ctx.get(), &data, &size) == 1;
  EvpKey key(raw);
  if (source.tooLong) return {{}, Error::make("ssh: passphrase too long for a PEM key")};
  if (!decoded || !key) {
    return {{}, errorf("ssh: %s %s block: %s", passphrase.empty() ? "read" : "decrypt", block.type, opensslReason())};
  }
  return {std::move(key), Error()};
}

// Reads our own armouring of one unencrypted block into libssh.
ErrorOr<SshKey> importIntoLibssh(std::string_view pem, std::string_view type) {
  SecretBytes text(pem);
  text.append(std::string_view("\0", 1));
  bool asked = false;
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), nullptr,
                                               refusePassphrase, &asked, &raw);
  SshKey key(raw);
  if (asked) return {{}, ErrPassphraseMissing};
  if (rc != SSH_OK || !key) return {{}, errorf("ssh: %s block is not a usable private key", type)};
  return {std::move(key), Error()};
}

// Parses and decrypts an encrypted key; a key that is not encrypted fails.
ErrorOr<EvpKey> decryptPrivateKey(std::string_view raw, std::string_view passphrase) {
  if (hasNul(passphrase)) return {{}, Error::make("ssh: passphrase holds a NUL byte")};
  auto [block, err] = decodePemBlock(raw);
  if (err) return {{}, err};
  if (block.type == openSshPemType) {
    auto [container, readErr] = readOpenSshContainer(block.bytes.span());
    if (readErr) return {{}, readErr};
    return openOpenSshContainer(container, passphrase);
  }
  if (const LegacyType* legacy = legacyType(block.type)) {
    if (!procTypeEncrypted(block)) return {{}, notEncrypted()};
    if (!block.header("DEK-Info")) return {{}, Error::make("ssh: encrypted PEM block has no DEK-Info header")};
    return decodePem(block, passphrase, legacy->keyType);
  }
  if (block.type == kEncryptedPkcs8Type) return decodePem(block, passphrase, nullptr);
  if (block.type == kPkcs8Type) return {{}, notEncrypted()};
  return {{}, unsupportedType(block.type)};
}

}  // namespace

bool isPassphraseMissing(const Error& err) noexcept { return errorIs(err, ErrPassphraseMissing); }

ErrorOr<SshKey> parseUnencryptedPrivateKey(std::string_view pem) {
  ensureSshLibrary();
  ClearOpenSslErrors clearErrors;
  auto [block, err] = decodePemBlock(pem);
  if (err) return {{}, err};
  if (block.type == openSshPemType) {
    auto [container, readErr] = readOpenSshContainer(block.bytes.span());
    if (readErr) return {{}, readErr};
    if (container.encrypted()) return {{}, ErrPassphraseMissing};
    // Checked in full here; libssh's own reader is less strict.
    if (auto [checked, openErr] = openOpenSshContainer(container, {}); openErr) return {{}, openErr};
  } else if (legacyType(block.type)) {
    if (procTypeEncrypted(block)) return {{}, ErrPassphraseMissing};
  } else if (block.type == kEncryptedPkcs8Type) {
    return {{}, ErrPassphraseMissing};
  } else if (block.type != kPkcs8Type) {
    return {{}, unsupportedType(block.type)};
  }

  // libssh gets the judged block alone, without headers: left to itself it
  // would pick an OpenSSH block anywhere in the text, and OpenSSL would act
  // on encryption headers.
  block.headers.clear();
  auto [key, importErr] = importIntoLibssh(encodePemBlock(block).view(), block.type);
  if (importErr || block.type == openSshPemType || ssh_key_type(key.get()) != SSH_KEYTYPE_ED25519) {
    return {std::move(key), importErr};
  }
  // libssh keeps no public half for an Ed25519 key read from PEM, so it
  // could neither name nor use the key: carry it over into the OpenSSH
  // format, which libssh reads whole.
  auto [evp, decodeErr] = decodePem(block, {}, nullptr);
  if (decodeErr) return {{}, decodeErr};
  auto [converted, convertErr] = marshalOpenSshPrivateKey(evp.get(), "");
  if (convertErr) return {{}, convertErr};
  return importIntoLibssh(converted.view(), block.type);
}

ErrorOr<SecretBytes> NormalizeKey(std::string_view raw, std::string_view passphrase) {
  ensureSshLibrary();
  ClearOpenSslErrors clearErrors;
  if (passphrase.empty()) {
    auto [key, err] = parseUnencryptedPrivateKey(raw);
    if (!err) return {SecretBytes(raw), Error()};
    if (isPassphraseMissing(err)) return {{}, ErrKeyPassphraseRequired};
    return {{}, errorf("invalid ssh private key: %w", err)};
  }

  auto [key, err] = decryptPrivateKey(raw, passphrase);
  if (err) return {{}, errorf("could not decrypt ssh key (wrong passphrase?): %w", err)};
  auto [pem, encodeErr] = marshalOpenSshPrivateKey(key.get(), normalizedKeyComment);
  if (encodeErr) return {{}, errorf("re-encode ssh key: %w", encodeErr)};
  // The result is only worth handing out if the exec path can read it.
  if (auto [reread, readErr] = parseUnencryptedPrivateKey(pem.view()); readErr) {
    return {{}, errorf("re-encode ssh key: %w", readErr)};
  }
  return {std::move(pem), Error()};
}

}  // namespace sshexec
