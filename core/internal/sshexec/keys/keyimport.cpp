// Key import and normalisation. Every key is first reduced to its first PEM
// block, and the decision "encrypted or not" is taken here from that block's
// label and headers (and, for openssh-key-v1, its cipher name) before any
// library parses it: libssh must never see an encrypted key, since without a
// passphrase OpenSSL would prompt on the terminal or read standard input,
// and libssh crashes on OpenSSH keys under AEAD ciphers. Decryption is ours
// for openssh-key-v1 and OpenSSL's, handed the passphrase explicitly, for
// PEM. Work that a key's own numbers set (key derivation counts, DSA and DH
// sizes) is bounded here before OpenSSL or libssh is let to do it.
#include "sshexec/keys/keyimport.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "sshexec/keys/keycheck.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/base/ossl.h"
#include "sshexec/keys/pem.h"
#include "sshexec/base/text.h"

namespace sshexec {
namespace {

// The legacy (RFC 1421) private key labels and OpenSSL's name of each type.
struct LegacyType {
  std::string_view label;
  const char* keyType;
};
constexpr std::array<LegacyType, 3> legacyTypes = {{
    {"RSA PRIVATE KEY", "RSA"},
    {"EC PRIVATE KEY", "EC"},
    {"DSA PRIVATE KEY", "DSA"},
}};
constexpr std::string_view pkcs8Label = "PRIVATE KEY";
constexpr std::string_view encryptedPkcs8Type = "ENCRYPTED PRIVATE KEY";

const LegacyType* legacyType(std::string_view label) {
  for (const LegacyType& t : legacyTypes) {
    if (t.label == label) return &t;
  }
  return nullptr;
}

bool procTypeEncrypted(const PemBlock& block) {
  const auto procType = block.header("Proc-Type");
  return procType && procType->find("ENCRYPTED") != std::string_view::npos;
}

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
    const OsslPtr<ASN1_SEQUENCE_ANY, freeAsn1Sequence> numbers(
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
  const OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(  // wipes its copy of the key when freed
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size())));
  if (!p8) {
    ERR_clear_error();  // not PKCS #8, which is no failure
    return Error();
  }
  return checkFfcKeySize(p8.get());
}

// Blocks of `blockBytes` needed for `bytes` bytes.
uint64_t blocksFor(int bytes, int blockBytes) {
  return bytes <= 0 ? 0 : (static_cast<uint64_t>(bytes) + static_cast<uint64_t>(blockBytes) - 1) / blockBytes;
}

// The work of a PKCS #5 v1 or PKCS #12 scheme: each iteration hashes once
// per output of the hash. PKCS #5 v1 derives key and IV from one hash
// chain; PKCS #12 runs one chain per hash-sized block of the key, and
// another of the IV (at least one each).
Error checkPbe1Work(int schemeNid, const PBEPARAM& pbe) {
  int cipherNid = 0;
  int mdNid = 0;
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, schemeNid, &cipherNid, &mdNid, nullptr) != 1) return Error();
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(cipherNid);
  const EVP_MD* md = EVP_get_digestbynid(mdNid);
  if (!cipher || !md || EVP_MD_get_size(md) <= 0) return Error();
  static constexpr std::array<int, 6> pkcs12Schemes = {
      NID_pbe_WithSHA1And128BitRC4,          NID_pbe_WithSHA1And40BitRC4,
      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And2_Key_TripleDES_CBC,
      NID_pbe_WithSHA1And128BitRC2_CBC,      NID_pbe_WithSHA1And40BitRC2_CBC};
  uint64_t blocks = 1;
  if (std::find(pkcs12Schemes.begin(), pkcs12Schemes.end(), schemeNid) != pkcs12Schemes.end()) {
    const int hashBytes = EVP_MD_get_size(md);
    blocks = std::max<uint64_t>(1, blocksFor(EVP_CIPHER_get_key_length(cipher), hashBytes)) +
             std::max<uint64_t>(1, blocksFor(EVP_CIPHER_get_iv_length(cipher), hashBytes));
  }
  uint64_t iterations = 0;
  if (ASN1_INTEGER_get_uint64(&iterations, pbe.iter) != 1) {
    return Error::make("ssh: key derivation iteration count out of range");
  }
  if (iterations > maxPbeWork / blocks) {
    return errorf("ssh: key derivation work of %d iterations x %d blocks exceeds the limit of %d", iterations, blocks,
                  maxPbeWork);
  }
  return Error();
}

// The work of PBKDF2: each iteration runs the HMAC once per block of the
// derived key, which is as long as the cipher's key (OpenSSL refuses a key
// length of any other size before deriving anything).
Error checkPbkdf2Work(const PBE2PARAM& pbe2, const PBKDF2PARAM& pbkdf2) {
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(OBJ_obj2nid(pbe2.encryption->algorithm));
  const int prfNid = pbkdf2.prf ? OBJ_obj2nid(pbkdf2.prf->algorithm) : NID_hmacWithSHA1;
  int mdNid = 0;
  if (!cipher || EVP_PBE_find(EVP_PBE_TYPE_PRF, prfNid, nullptr, &mdNid, nullptr) != 1) return Error();
  const EVP_MD* md = EVP_get_digestbynid(mdNid);
  if (!md || EVP_MD_get_size(md) <= 0) return Error();
  const uint64_t blocks = std::max<uint64_t>(1, blocksFor(EVP_CIPHER_get_key_length(cipher), EVP_MD_get_size(md)));
  uint64_t iterations = 0;
  if (ASN1_INTEGER_get_uint64(&iterations, pbkdf2.iter) != 1) {
    return Error::make("ssh: key derivation iteration count out of range");
  }
  if (iterations > maxPbkdf2Work / blocks) {
    return errorf("ssh: PBKDF2 work of %d iterations x %d blocks exceeds the limit of %d", iterations, blocks,
                  maxPbkdf2Work);
  }
  return Error();
}

// The work of scrypt grows with N * r * p, its memory with 128 * r * (N + 2)
// for the table and 128 * r * p for the blocks.
Error checkScryptWork(const SCRYPT_PARAMS& scrypt) {
  uint64_t n = 0;
  uint64_t r = 0;
  uint64_t p = 0;
  // Each factor is bounded before the products, which then cannot wrap.
  const bool within = ASN1_INTEGER_get_uint64(&n, scrypt.costParameter) == 1 &&
                      ASN1_INTEGER_get_uint64(&r, scrypt.blockSize) == 1 &&
                      ASN1_INTEGER_get_uint64(&p, scrypt.parallelizationParameter) == 1 && n <= maxScryptWork &&
                      r <= maxScryptWork && p <= maxScryptWork && n * r <= maxScryptWork &&
                      n * r * p <= maxScryptWork;
  if (!within) return errorf("ssh: scrypt work N*r*p exceeds the limit of %d", maxScryptWork);
  const uint64_t memory = 128 * r * (n + 2) + 128 * r * p;
  if (memory > maxScryptMemory) {
    return errorf("ssh: scrypt memory of %d bytes exceeds the limit of %d", memory, maxScryptMemory);
  }
  return Error();
}

// Refuses key derivation settings of an encrypted PKCS #8 key that would
// keep OpenSSL busy for longer than the bounds allow. Settings that do not
// parse, or that name a derivation, hash or cipher OpenSSL lacks, are left
// to OpenSSL, which refuses them before it derives anything.
Error checkPbeWork(const X509_SIG* sig) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  const int schemeNid = OBJ_obj2nid(alg->algorithm);
  if (schemeNid != NID_pbes2) {
    // Every PKCS #5 v1 and PKCS #12 scheme has these parameters.
    const OsslPtr<PBEPARAM, PBEPARAM_free> pbe(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    return pbe ? checkPbe1Work(schemeNid, *pbe) : Error();
  }
  const OsslPtr<PBE2PARAM, PBE2PARAM_free> pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (!pbe2) return Error();
  const X509_ALGOR* kdf = pbe2->keyfunc;
  switch (OBJ_obj2nid(kdf->algorithm)) {
    case NID_id_scrypt: {
      const OsslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free> scrypt(
          unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter));
      return scrypt ? checkScryptWork(*scrypt) : Error();
    }
    case NID_id_pbkdf2: {
      const OsslPtr<PBKDF2PARAM, PBKDF2PARAM_free> pbkdf2(
          unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter));
      return pbkdf2 ? checkPbkdf2Work(*pbe2, *pbkdf2) : Error();
    }
    default: return Error();
  }
}

// OpenSSL's decoder must never find a passphrase for a key it decodes here:
// an encrypted key inside the DER is refused, never prompted for.
int refuseDecoderPassphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) { return 0; }

// The key type a PKCS #8 structure names by its algorithm, in the form
// OpenSSL's decoders are asked for it; empty if `der` is no PKCS #8.
std::string pkcs8KeyType(std::span<const unsigned char> der) {
  const unsigned char* at = der.data();
  const OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(  // wipes its copy of the key when freed
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size())));
  const ASN1_OBJECT* oid = nullptr;
  std::array<char, 80> name{};
  if (!p8 || PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, p8.get()) != 1 ||
      OBJ_obj2txt(name.data(), static_cast<int>(name.size()), oid, 0) <= 0) {
    ERR_clear_error();
    return {};
  }
  return name.data();
}

// Decodes the DER of an unencrypted key, which checkKeyDer has passed, with
// OpenSSL; `keyType` narrows the decoders tried to those of one type, which
// spares building and running all the others. `verb` and `label` name the
// step in messages.
ErrorOr<EvpKey> decodeKeyDer(std::span<const unsigned char> der, const char* keyType, std::string_view verb,
                             std::string_view label) {
  EVP_PKEY* raw = nullptr;
  const OsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = der.data();
  std::size_t size = der.size();
  const bool decoded = ctx && OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refuseDecoderPassphrase, nullptr) == 1 &&
                       OSSL_DECODER_from_data(ctx.get(), &data, &size) == 1;
  EvpKey key(raw);
  if (!decoded || !key) return errorf("ssh: %s %s block: %s", verb, label, opensslReason());
  return key;
}

// Judges a key read from a PEM block (PKCS #1, SEC 1, DSA or PKCS #8):
// OpenSSL and libssh take its parts as they stand.
Error checkPemKey(const EVP_PKEY* key, std::string_view label) {
  if (Error err = checkPrivateKey(key)) return errorf("ssh: %s block: %w", label, err);
  return Error();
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
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1) {
    return errorf("ssh: decrypt %s block: %s", block.type, opensslReason());
  }
  // The cipher's padding is the only check this encryption has: a wrong
  // passphrase fails it, or (once in 256 tries) passes it and leaves bytes
  // that are no key. Either way the passphrase did not decrypt the key.
  if (PEM_do_header(&cipher, der.data(), &size, legacyPassphrase, &passphrase) != 1) {
    return withMarker(errorf("ssh: decrypt %s block: %s", block.type, opensslReason()), ErrIncorrectPassphrase);
  }
  der.resize(static_cast<std::size_t>(size));
  if (Error err = checkKeyDer(der.span())) return err;
  auto key = decodeKeyDer(der.span(), keyType, "decrypt", block.type);
  if (!key) return withMarker(key.error(), ErrIncorrectPassphrase);
  if (Error err = checkPemKey(key->get(), block.type)) return err;
  return key;
}

// Decrypts an "ENCRYPTED PRIVATE KEY" block, after bounding the work of its
// key derivation, and decodes the key once its sizes are checked.
ErrorOr<EvpKey> decryptPkcs8(const PemBlock& block, std::string_view passphrase) {
  if (Error err = checkPemPassphrase(passphrase)) return err;
  const auto failed = [&] { return errorf("ssh: decrypt %s block: %s", block.type, opensslReason()); };
  const unsigned char* at = block.bytes.data();
  const OsslPtr<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &at, static_cast<long>(block.bytes.size())));
  if (!sig) return failed();
  if (Error err = checkPbeWork(sig.get())) return err;
  const OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(  // wipes the decrypted key when freed
      PKCS8_decrypt_ex(sig.get(), passphrase.data(), static_cast<int>(passphrase.size()), nullptr, nullptr));
  // Decryption and the reading of what it gives are one step here; a wrong
  // passphrase fails the cipher's padding or leaves bytes that are no key.
  if (!p8) return withMarker(failed(), ErrIncorrectPassphrase);
  if (Error err = checkFfcKeySize(p8.get())) return err;
  EvpKey key(EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr));
  if (!key) return failed();
  if (Error err = checkPemKey(key.get(), block.type)) return err;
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
    if (!procTypeEncrypted(block)) return ErrKeyNotEncrypted;
    if (!block.header("DEK-Info")) return Error::make("ssh: encrypted PEM block has no DEK-Info header");
    return decryptLegacyPem(block, passphrase, legacy->keyType);
  }
  if (block.type == encryptedPkcs8Type) return decryptPkcs8(block, passphrase);
  if (block.type == pkcs8Label) return ErrKeyNotEncrypted;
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
  } else if (block.type == encryptedPkcs8Type) {
    return ErrPassphraseMissing;
  } else if (block.type != pkcs8Label) {
    return unsupportedType(block.type);
  }
  if (block.type != openSshPemType) {
    if (Error err = checkKeyDer(block.bytes.span())) return err;
  }

  // libssh gets the judged block alone, without headers: left to itself it
  // would pick an OpenSSH block anywhere in the text, and OpenSSL would act
  // on encryption headers.
  block.headers.clear();
  if (block.type == openSshPemType) return importIntoLibssh(encodePemBlock(block).view(), block.type);
  // OpenSSL decodes the key here and it is judged before libssh gets it.
  // The decoders are narrowed to the type the label names, or for PKCS #8
  // to the type its algorithm names (the only one that can decode it), so a
  // block is never judged as a type it does not claim to be; libssh, which
  // reads the key next, narrows to the label too, so both see one key. What OpenSSL cannot decode is left to
  // libssh to refuse in its own words; if libssh read it all the same, it is
  // refused unjudged.
  const LegacyType* legacy = legacyType(block.type);
  const std::string pkcs8Type = legacy ? std::string() : pkcs8KeyType(block.bytes.span());
  const char* keyType = legacy ? legacy->keyType : pkcs8Type.empty() ? nullptr : pkcs8Type.c_str();
  auto evp = decodeKeyDer(block.bytes.span(), keyType, "read", block.type);
  if (!evp) ERR_clear_error();
  else if (Error err = checkPemKey(evp->get(), block.type)) return err;
  if (evp) {
    // An Ed25519 or ECDSA key goes to libssh in the OpenSSH format, which
    // holds all of its parts and which libssh reads whole, so the PEM is not
    // decoded a second time. (libssh would keep no public half for an
    // Ed25519 key read from PEM, and could neither name nor use it.) RSA
    // keys stay PEM: from the OpenSSH format libssh keeps no CRT values, and
    // every signature would cost a full exponentiation.
    const int id = EVP_PKEY_get_base_id(evp->get());
    if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_EC) {
      auto converted = marshalOpenSshPrivateKey(evp->get(), "");
      if (converted) return importIntoLibssh(converted->view(), block.type);
      // A curve the OpenSSH format does not name: libssh reads the PEM.
      if (id == EVP_PKEY_ED25519) return converted.error();
    }
  }
  auto key = importIntoLibssh(encodePemBlock(block).view(), block.type);
  if (!key) return key.error();
  if (!evp) return evp.error();
  return key;
}

ErrorOr<SecretBytes> NormalizeKey(std::string_view raw, std::string_view passphrase) {
  ensureSshLibrary();
  ClearOpenSslErrors clearErrors;
  if (passphrase.empty()) {
    auto key = parseUnencryptedPrivateKey(raw);
    if (key) return SecretBytes(raw);
    if (isPassphraseMissing(key.error())) return ErrKeyPassphraseRequired;
    return withMarker(errorf("invalid ssh private key: %w", key.error()), ErrKeyInvalid);
  }

  auto key = decryptPrivateKey(raw, passphrase);
  if (!key) return withMarker(errorf("could not decrypt ssh key (wrong passphrase?): %w", key.error()), ErrKeyInvalid);
  auto pem = marshalOpenSshPrivateKey(key->get(), normalizedKeyComment);
  if (!pem) return withMarker(errorf("re-encode ssh key: %w", pem.error()), ErrKeyInvalid);
  // The result is only worth handing out if the exec path can read it.
  if (auto reread = parseUnencryptedPrivateKey(pem->view()); !reread) {
    return withMarker(errorf("re-encode ssh key: %w", reread.error()), ErrKeyInvalid);
  }
  return pem;
}

}  // namespace sshexec
