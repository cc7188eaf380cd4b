// Key import and normalisation. Every key is first reduced to its first PEM
// block, and the decision "encrypted or not" is taken here from that block's
// label and headers (and, for openssh-key-v1, its cipher name) before any
// library parses it: libssh must never see an encrypted key, since without a
// passphrase OpenSSL would prompt on the terminal or read standard input,
// and libssh crashes on OpenSSH keys under AEAD ciphers. Decryption is ours
// for openssh-key-v1 and OpenSSL's, handed the passphrase explicitly, for
// PEM. Work that a key's own numbers set (key derivation counts, DSA and DH
// sizes) is bounded here before OpenSSL or libssh is let to do it.
#include "keyimport.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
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

std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

// An OpenSSL object freed by its own function.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

void freeSequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }

// Unpacks the parameters of an algorithm as `T`; nullptr when they are not one.
template <typename T>
T* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
  return static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter));
}

// OpenSSL derives the public number of a DSA or DH key in PKCS #8 from the
// private one, by a modular exponentiation whose cost grows with the cube
// of sizes it takes from the key unchecked: weeks for a request's worth of
// digits.
Error checkFfcKeySize(const PKCS8_PRIV_KEY_INFO* p8) {
  const ASN1_OBJECT* oid = nullptr;
  const unsigned char* privateKey = nullptr;
  int privateKeyBytes = 0;
  const X509_ALGOR* alg = nullptr;
  if (PKCS8_pkey_get0(&oid, &privateKey, &privateKeyBytes, &alg, p8) != 1) return Error();
  const int nid = OBJ_obj2nid(oid);
  if (nid != NID_dsa && nid != NID_dhKeyAgreement && nid != NID_dhpublicnumber) return Error();
  // The modulus comes first in the parameters of all three. Parameters
  // that do not parse here do not parse in OpenSSL either.
  int paramType = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(nullptr, &paramType, &param, alg);
  int modulusBytes = 0;
  if (paramType == V_ASN1_SEQUENCE) {
    const auto* encoded = static_cast<const ASN1_STRING*>(param);
    const unsigned char* at = ASN1_STRING_get0_data(encoded);
    const Owned<ASN1_SEQUENCE_ANY, freeSequence> numbers(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &at, ASN1_STRING_length(encoded)));
    const ASN1_TYPE* first = numbers && sk_ASN1_TYPE_num(numbers.get()) > 0 ? sk_ASN1_TYPE_value(numbers.get(), 0)
                                                                          : nullptr;
    if (first && first->type == V_ASN1_INTEGER) modulusBytes = ASN1_STRING_length(first->value.integer);
  }
  constexpr int maxBytes = (maxFfcKeyBits + 7) / 8;
  // The private number comes as a DER INTEGER: allow for its tag and length.
  if (modulusBytes > maxBytes || privateKeyBytes > maxBytes + 8) {
    return errorf("ssh: %s key exceeds the limit of %d bits", OBJ_nid2sn(nid), maxFfcKeyBits);
  }
  return Error();
}

// OpenSSL tries the PKCS #8 form on every key DER, whatever its PEM label
// says, so each one passes here before OpenSSL or libssh decodes it.
Error checkKeyDer(std::span<const unsigned char> der) {
  const unsigned char* at = der.data();
  const Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(  // wipes its copy of the key when freed
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size())));
  if (!p8) {
    ERR_clear_error();  // not PKCS #8, which is no failure
    return Error();
  }
  return checkFfcKeySize(p8.get());
}

// Refuses key derivation settings of an encrypted PKCS #8 key that would
// keep OpenSSL busy for hours. Settings that do not parse, or that name a
// derivation OpenSSL lacks, are left to OpenSSL to refuse.
Error checkPbeWork(const X509_SIG* sig) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  const ASN1_INTEGER* iterations = nullptr;
  Owned<PBEPARAM, PBEPARAM_free> pbe;
  Owned<PBE2PARAM, PBE2PARAM_free> pbe2;
  Owned<PBKDF2PARAM, PBKDF2PARAM_free> pbkdf2;
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    // Every PKCS #5 v1 and PKCS #12 scheme has these parameters.
    pbe.reset(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    if (!pbe) return Error();
    iterations = pbe->iter;
  } else {
    pbe2.reset(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (!pbe2) return Error();
    const X509_ALGOR* kdf = pbe2->keyfunc;
    const int kdfNid = OBJ_obj2nid(kdf->algorithm);
    if (kdfNid == NID_id_scrypt) {
      const Owned<SCRYPT_PARAMS, SCRYPT_PARAMS_free> scrypt(
          unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter));
      if (!scrypt) return Error();
      uint64_t n = 0;
      uint64_t r = 0;
      uint64_t p = 0;
      // Each factor is bounded before the products, which then cannot wrap.
      const bool within = ASN1_INTEGER_get_uint64(&n, scrypt->costParameter) == 1 &&
                          ASN1_INTEGER_get_uint64(&r, scrypt->blockSize) == 1 &&
                          ASN1_INTEGER_get_uint64(&p, scrypt->parallelizationParameter) == 1 &&
                          n <= maxScryptWork && r <= maxScryptWork && p <= maxScryptWork &&
                          n * r <= maxScryptWork && n * r * p <= maxScryptWork;
      if (!within) return errorf("ssh: scrypt work N*r*p exceeds the limit of %d", maxScryptWork);
      return Error();
    }
    if (kdfNid != NID_id_pbkdf2) return Error();
    pbkdf2.reset(unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter));
    if (!pbkdf2) return Error();
    iterations = pbkdf2->iter;
  }
  uint64_t count = 0;
  if (ASN1_INTEGER_get_uint64(&count, iterations) != 1 || count > maxPkcs8KdfIterations) {
    return errorf("ssh: key derivation iterations exceed the limit of %d", maxPkcs8KdfIterations);
  }
  return Error();
}

// OpenSSL's decoder must never find a passphrase for a key it decodes here:
// an encrypted key inside the DER is refused, never prompted for.
int refuseDecoderPassphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) { return 0; }

// Decodes the DER of an unencrypted key with OpenSSL; `keyType` narrows the
// types tried. `verb` and `label` name the step in messages.
ErrorOr<EvpKey> decodeKeyDer(std::span<const unsigned char> der, const char* keyType, std::string_view verb,
                             std::string_view label) {
  if (Error err = checkKeyDer(der)) return err;
  EVP_PKEY* raw = nullptr;
  const Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = der.data();
  std::size_t size = der.size();
  const bool decoded = ctx && OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refuseDecoderPassphrase, nullptr) == 1 &&
                       OSSL_DECODER_from_data(ctx.get(), &data, &size) == 1;
  EvpKey key(raw);
  if (!decoded || !key) return errorf("ssh: %s %s block: %s", verb, label, opensslReason());
  return key;
}

// OpenSSL's tools read passphrases of at most PEM_BUFSIZE bytes (and its
// legacy PEM decryption would refuse a longer one without saying why).
Error checkPemPassphrase(std::string_view passphrase) {
  if (passphrase.size() > PEM_BUFSIZE) return Error::make("ssh: passphrase too long for a PEM key");
  return Error();
}

// OpenSSL's callback for legacy PEM decryption: hands over the passphrase
// (a std::string_view), which has been checked to fit.
int legacyPassphrase(char* buf, int size, int, void* arg) {
  const auto* passphrase = static_cast<const std::string_view*>(arg);
  if (passphrase->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

// Decrypts a block under legacy encryption (Proc-Type and DEK-Info) into a
// wiping buffer, then decodes the key. Decrypting first lets the plain DER
// be checked before OpenSSL decodes it.
ErrorOr<EvpKey> decryptLegacyPem(const PemBlock& block, std::string_view passphrase, const char* keyType) {
  if (Error err = checkPemPassphrase(passphrase)) return err;
  // OpenSSL reads the two headers in this order and form.
  std::string headers = "Proc-Type: " + std::string(block.header("Proc-Type").value_or("")) +
                        "\nDEK-Info: " + std::string(block.header("DEK-Info").value_or("")) + "\n";
  EVP_CIPHER_INFO cipher{};
  SecretBytes der = block.bytes.clone();
  long size = static_cast<long>(der.size());
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1 ||
      PEM_do_header(&cipher, der.data(), &size, legacyPassphrase, &passphrase) != 1) {
    return errorf("ssh: decrypt %s block: %s", block.type, opensslReason());
  }
  der.resize(static_cast<std::size_t>(size));
  return decodeKeyDer(der.span(), keyType, "decrypt", block.type);
}

// Decrypts an "ENCRYPTED PRIVATE KEY" block, after bounding the work of its
// key derivation, and decodes the key once its sizes are checked.
ErrorOr<EvpKey> decryptPkcs8(const PemBlock& block, std::string_view passphrase) {
  if (Error err = checkPemPassphrase(passphrase)) return err;
  const auto failed = [&] { return errorf("ssh: decrypt %s block: %s", block.type, opensslReason()); };
  const unsigned char* at = block.bytes.data();
  const Owned<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &at, static_cast<long>(block.bytes.size())));
  if (!sig) return failed();
  if (Error err = checkPbeWork(sig.get())) return err;
  const Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(  // wipes the decrypted key when freed
      PKCS8_decrypt_ex(sig.get(), passphrase.data(), static_cast<int>(passphrase.size()), nullptr, nullptr));
  if (!p8) return failed();
  if (Error err = checkFfcKeySize(p8.get())) return err;
  EvpKey key(EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr));
  if (!key) return failed();
  return key;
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
  if (asked) return ErrPassphraseMissing;
  if (rc != SSH_OK || !key) return errorf("ssh: %s block is not a usable private key", type);
  return key;
}

// Parses and decrypts an encrypted key; a key that is not encrypted fails.
ErrorOr<EvpKey> decryptPrivateKey(std::string_view raw, std::string_view passphrase) {
  if (hasNul(passphrase)) return Error::make("ssh: passphrase holds a NUL byte");
  auto decoded = decodePemBlock(raw);
  if (!decoded) return decoded.error();
  PemBlock& block = *decoded;
  if (block.type == openSshPemType) {
    auto container = readOpenSshContainer(block.bytes.span());
    if (!container) return container.error();
    return openOpenSshContainer(*container, passphrase);
  }
  if (const LegacyType* legacy = legacyType(block.type)) {
    if (!procTypeEncrypted(block)) return notEncrypted();
    if (!block.header("DEK-Info")) return Error::make("ssh: encrypted PEM block has no DEK-Info header");
    return decryptLegacyPem(block, passphrase, legacy->keyType);
  }
  if (block.type == kEncryptedPkcs8Type) return decryptPkcs8(block, passphrase);
  if (block.type == kPkcs8Type) return notEncrypted();
  return unsupportedType(block.type);
}

}  // namespace

bool isPassphraseMissing(const Error& err) noexcept { return errorIs(err, ErrPassphraseMissing); }

ErrorOr<SshKey> parseUnencryptedPrivateKey(std::string_view pem) {
  ensureSshLibrary();
  ClearOpenSslErrors clearErrors;
  auto decoded = decodePemBlock(pem);
  if (!decoded) return decoded.error();
  PemBlock& block = *decoded;
  if (block.type == openSshPemType) {
    auto container = readOpenSshContainer(block.bytes.span());
    if (!container) return container.error();
    if (container->encrypted()) return ErrPassphraseMissing;
    // Checked in full here; libssh's own reader is less strict.
    if (auto checked = openOpenSshContainer(*container, {}); !checked) return checked.error();
  } else if (legacyType(block.type)) {
    if (procTypeEncrypted(block)) return ErrPassphraseMissing;
  } else if (block.type == kEncryptedPkcs8Type) {
    return ErrPassphraseMissing;
  } else if (block.type != kPkcs8Type) {
    return unsupportedType(block.type);
  }
  if (block.type != openSshPemType) {
    if (Error err = checkKeyDer(block.bytes.span())) return err;
  }

  // libssh gets the judged block alone, without headers: left to itself it
  // would pick an OpenSSH block anywhere in the text, and OpenSSL would act
  // on encryption headers.
  block.headers.clear();
  auto key = importIntoLibssh(encodePemBlock(block).view(), block.type);
  if (!key || block.type == openSshPemType || ssh_key_type(key->get()) != SSH_KEYTYPE_ED25519) return key;
  // libssh keeps no public half for an Ed25519 key read from PEM, so it
  // could neither name nor use the key: carry it over into the OpenSSH
  // format, which libssh reads whole.
  auto evp = decodeKeyDer(block.bytes.span(), nullptr, "read", block.type);
  if (!evp) return evp.error();
  auto converted = marshalOpenSshPrivateKey(evp->get(), "");
  if (!converted) return converted.error();
  return importIntoLibssh(converted->view(), block.type);
}

ErrorOr<SecretBytes> NormalizeKey(std::string_view raw, std::string_view passphrase) {
  ensureSshLibrary();
  ClearOpenSslErrors clearErrors;
  if (passphrase.empty()) {
    auto key = parseUnencryptedPrivateKey(raw);
    if (key) return SecretBytes(raw);
    if (isPassphraseMissing(key.error())) return ErrKeyPassphraseRequired;
    return errorf("invalid ssh private key: %w", key.error());
  }

  auto key = decryptPrivateKey(raw, passphrase);
  if (!key) return errorf("could not decrypt ssh key (wrong passphrase?): %w", key.error());
  auto pem = marshalOpenSshPrivateKey(key->get(), normalizedKeyComment);
  if (!pem) return errorf("re-encode ssh key: %w", pem.error());
  // The result is only worth handing out if the exec path can read it.
  if (auto reread = parseUnencryptedPrivateKey(pem->view()); !reread) {
    return errorf("re-encode ssh key: %w", reread.error());
  }
  return pem;
}

}  // namespace sshexec
