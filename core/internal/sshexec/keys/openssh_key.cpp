// openssh-key-v1 reading and writing. Layout (all integers big-endian):
//   "openssh-key-v1\0", string cipher, string kdf, string kdfoptions,
//   uint32 number of keys (1), string public key, string private section
//   [, AEAD tag]
// and the private section, once decrypted:
//   uint32 check, uint32 check, string type, the type's fields,
//   string comment, padding 1, 2, 3, ... to the cipher's block size.
// Keys are handed on as OpenSSL keys built from their parts, so that OpenSSL
// checks the parts against each other before anything signs with them.
#include "sshexec/keys/openssh_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>

#include "sshexec/keys/bcrypt_pbkdf.h"
#include "sshexec/keys/keycheck.h"
#include "sshexec/keys/pem.h"
#include "sshexec/codec/wire.h"

namespace sshexec {
namespace {

using Bytes = WireBytes;

constexpr std::string_view keyMagic{"openssh-key-v1\0", 15};
// The bound on the numbers in a key: 16384 bits and a sign byte. That is
// far above any RSA or DSA key in use (and above what the tools that write
// these files make), and it keeps a crafted file from making the arithmetic
// on its numbers arbitrarily slow.
constexpr std::size_t maxMpintBytes = 16384 / 8 + 1;
constexpr std::size_t plainBlockSize = 8;

Error malformed(std::string_view what) { return errorf("ssh: malformed OpenSSH key: %s", what); }


// An mpint: two's complement, shortest form, a leading zero byte when the
// top bit of a positive number is set.
void putMpint(SecretBytes& out, const BIGNUM* bn) {
  SecretBytes magnitude(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, magnitude.data());
  sshexec::putMpint(out, WireBytes(magnitude.data(), magnitude.size()));
}

Error readMpint(WireReader& r, Bn& out) {
  Bytes b;
  switch (r.mpint(b)) {
    case MpintRead::ok:
      break;
    case MpintRead::truncated:
      return malformed("truncated key fields");
    case MpintRead::negative:
      return malformed("negative number");
  }
  if (b.size() > maxMpintBytes) return malformed("number too large");
  out.reset(BN_secure_new());
  if (!out || !BN_bin2bn(b.data(), static_cast<int>(b.size()), out.get())) {
    return Error::make("ssh: out of memory");
  }
  return Error();
}

// The key types OpenSSH names and the curve each ECDSA type uses.
struct EcCurve {
  std::string_view sshType;
  std::string_view sshCurve;
  const char* groupName;  // OpenSSL's name
  std::size_t fieldBytes;
};
constexpr std::array<EcCurve, 3> curves = {{
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 32},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 48},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 66},
}};

// Builds a key pair of `type` from parameters, as they stand: whether the
// parts fit each other is for checkPrivateKey to judge.
ErrorOr<EvpKey> keyFromParams(const char* type, const OSSL_PARAM* params) {
  const EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  const bool built = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                     EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) == 1;
  EvpKey key(raw);
  if (!built) return malformed("key parts rejected");
  return key;
}

ErrorOr<EvpKey> keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  const OsslParams params(OSSL_PARAM_BLD_to_param(bld));  // secure block, cleared on free
  return keyFromParams(type, params.get());
}

// Each reader takes the type's fields from the private section, writes the
// public key's wire encoding into `publicKey` and returns the key.

ErrorOr<EvpKey> readRsa(WireReader& r, SecretBytes& publicKey) {
  Bn n, e, d, iqmp, p, q;
  for (Bn* part : {&n, &e, &d, &iqmp, &p, &q}) {
    if (Error err = readMpint(r, *part)) return err;
  }
  putString(publicKey, "ssh-rsa");
  putMpint(publicKey, e.get());
  putMpint(publicKey, n.get());

  // OpenSSH keeps only iqmp of the CRT values; OpenSSL wants all of them.
  // They are derived here from d and the primes; checkPrivateKey then judges
  // the parts against each other. A prime below 2 leaves no CRT value to
  // derive and cannot belong to the key.
  Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), pm1(BN_secure_new()), qm1(BN_secure_new());
  const BnCtx bnctx(BN_CTX_secure_new());
  if (!bnctx || !dmp1 || !dmq1 || !pm1 || !qm1) return Error::make("ssh: out of memory");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_num_bits(p.get()) < 2 || BN_num_bits(q.get()) < 2) {
    return malformed("private key does not match its public key");
  }
  if (!BN_sub(pm1.get(), p.get(), BN_value_one()) || !BN_sub(qm1.get(), q.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), d.get(), pm1.get(), bnctx.get()) || !BN_mod(dmq1.get(), d.get(), qm1.get(), bnctx.get())) {
    return Error::make("ssh: out of memory");
  }

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
    return Error::make("ssh: out of memory");
  }
  return keyFromParams("RSA", bld.get());
}

ErrorOr<EvpKey> readEcdsa(WireReader& r, const EcCurve& curve, SecretBytes& publicKey) {
  std::string_view curveName;
  Bytes point;
  Bn d;
  if (!r.text(curveName) || !r.string(point)) return malformed("truncated key fields");
  if (Error err = readMpint(r, d)) return err;
  if (curveName != curve.sshCurve) return malformed("curve does not match the key type");
  if (point.size() != 1 + 2 * curve.fieldBytes || point[0] != 0x04) {
    return malformed("public point is not an uncompressed point of the curve");
  }
  putString(publicKey, curve.sshType);
  putString(publicKey, curve.sshCurve);
  putString(publicKey, point);

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
    return Error::make("ssh: out of memory");
  }
  return keyFromParams("EC", bld.get());
}

ErrorOr<EvpKey> readEd25519(WireReader& r, SecretBytes& publicKey) {
  Bytes pk, sk;  // sk is seed || pk
  if (!r.string(pk) || !r.string(sk)) return malformed("truncated key fields");
  if (pk.size() != 32 || sk.size() != 64) return malformed("wrong Ed25519 key sizes");
  putString(publicKey, "ssh-ed25519");
  putString(publicKey, pk);

  // The section holds the public key twice; checkPrivateKey compares it
  // with the one the seed gives.
  if (CRYPTO_memcmp(sk.data() + 32, pk.data(), 32) != 0) {
    return malformed("private key does not match its public key");
  }
  // The parameters point into the section itself: no further copy of the
  // seed is made on the way into OpenSSL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(pk.data()), pk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<unsigned char*>(sk.data()), 32),
      OSSL_PARAM_construct_end(),
  };
  return keyFromParams("ED25519", params);
}

// Read so that DSA keys are recognised and judged like the others; they
// cannot be written back.
ErrorOr<EvpKey> readDsa(WireReader& r, SecretBytes& publicKey) {
  Bn p, q, g, y, x;
  for (Bn* part : {&p, &q, &g, &y, &x}) {
    if (Error err = readMpint(r, *part)) return err;
  }
  putString(publicKey, "ssh-dss");
  for (const Bn* part : {&p, &q, &g, &y}) putMpint(publicKey, part->get());

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get())) {
    return Error::make("ssh: out of memory");
  }
  return keyFromParams("DSA", bld.get());
}

ErrorOr<EvpKey> readPrivateFields(WireReader& r, std::string_view type, SecretBytes& publicKey) {
  if (type == "ssh-ed25519") return readEd25519(r, publicKey);
  if (type == "ssh-rsa") return readRsa(r, publicKey);
  for (const EcCurve& curve : curves) {
    if (type == curve.sshType) return readEcdsa(r, curve, publicKey);
  }
  if (type == "ssh-dss") return readDsa(r, publicKey);
  return errorf("ssh: unsupported OpenSSH key type %q", type);
}

// The ciphers OpenSSH encrypts private keys with. Key and IV come from the
// KDF in one piece, key first; the AEAD tag follows the private section.
struct Cipher {
  std::string_view name;
  const char* evpName;  // nullptr: chacha20-poly1305, composed by hand
  std::size_t keyBytes;
  std::size_t ivBytes;
  std::size_t blockBytes;
  std::size_t tagBytes;
};
constexpr std::array<Cipher, 10> ciphers = {{
    {"3des-cbc", "DES-EDE3-CBC", 24, 8, 8, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, 0},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, 0},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", nullptr, 64, 0, 8, 16},
}};


// One pass of an EVP cipher over `in` into `out` (same size), without
// padding. With a tag, the cipher is an AEAD and the tag is verified; a
// mismatch returns false like any other failure.
bool evpDecrypt(const char* name, Bytes key, Bytes iv, Bytes in, unsigned char* out, Bytes tag = {}) {
  const OsslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  const OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int last = 0;
  return cipher && ctx && static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher.get())) == key.size() &&
         EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         (tag.empty() || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                             const_cast<unsigned char*>(tag.data())) == 1) &&
         EVP_DecryptUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &last) == 1 && static_cast<std::size_t>(n + last) == in.size();
}

// chacha20-poly1305@openssh.com with sequence number 0 and no additional
// data: the Poly1305 key is the first ChaCha20 block (counter 0) under the
// first 32 key bytes, the tag covers the ciphertext, and the payload is
// ChaCha20 from counter 1. OpenSSL's 16-byte ChaCha20 IV is the 64-bit
// little-endian block counter followed by the 64-bit nonce.
Error chachaPolyDecrypt(Bytes key, Bytes in, Bytes tag, unsigned char* out) {
  const Bytes mainKey = key.first(32);
  std::array<unsigned char, 16> iv{};
  std::array<unsigned char, 32> polyKey{};
  std::array<unsigned char, 16> expected{};
  WipeOnExit wipe(polyKey);
  const std::array<unsigned char, 32> zeros{};
  if (!evpDecrypt("ChaCha20", mainKey, iv, zeros, polyKey.data())) return Error::make("ssh: ChaCha20 failed");

  const OsslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  const OsslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> macCtx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  std::size_t tagSize = 0;
  const bool macOk = macCtx && EVP_MAC_init(macCtx.get(), polyKey.data(), polyKey.size(), nullptr) == 1 &&
                     EVP_MAC_update(macCtx.get(), in.data(), in.size()) == 1 &&
                     EVP_MAC_final(macCtx.get(), expected.data(), &tagSize, expected.size()) == 1;
  if (!macOk || tagSize != tag.size()) return Error::make("ssh: Poly1305 failed");
  if (CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) != 0) return ErrIncorrectPassphrase;

  iv[0] = 1;
  if (!evpDecrypt("ChaCha20", mainKey, iv, in, out)) return Error::make("ssh: ChaCha20 failed");
  return Error();
}

ErrorOr<SecretBytes> decryptPrivateSection(const OpenSshContainer& c, std::string_view passphrase) {
  const Cipher* cipher = nullptr;
  for (const Cipher& known : ciphers) {
    if (c.cipherName == known.name) cipher = &known;
  }
  if (!cipher) return errorf("ssh: unsupported OpenSSH cipher %q", c.cipherName);
  if (c.kdfName != "bcrypt") return errorf("ssh: unsupported OpenSSH KDF %q", c.kdfName);

  WireReader options(c.kdfOptions);
  Bytes salt;
  uint32_t rounds = 0;
  if (!options.string(salt) || !options.u32(rounds) || !options.rest().empty()) {
    return malformed("invalid KDF options");
  }
  if (salt.empty() || rounds == 0) return malformed("invalid KDF options");
  const uint64_t blocks = (cipher->keyBytes + cipher->ivBytes + bcryptBlockBytes - 1) / bcryptBlockBytes;
  if (rounds * blocks > maxBcryptWork) {
    return errorf("ssh: bcrypt KDF rounds %d exceed the limit of %d for %s", rounds, maxBcryptWork / blocks,
                  cipher->name);
  }
  const Bytes in = c.privateSection;
  if (in.size() < cipher->blockBytes || in.size() % cipher->blockBytes != 0) {
    return malformed("private section is not a whole number of cipher blocks");
  }
  if (c.trailer.size() != cipher->tagBytes) return malformed("wrong length of authentication data");

  SecretBytes keyIv(cipher->keyBytes + cipher->ivBytes);
  if (Error err = bcryptPbkdf(passphrase, salt, rounds, keyIv.span())) return err;
  const Bytes key(keyIv.data(), cipher->keyBytes);
  const Bytes iv(keyIv.data() + cipher->keyBytes, cipher->ivBytes);

  SecretBytes plain(in.size());
  if (!cipher->evpName) {
    if (Error err = chachaPolyDecrypt(key, in, c.trailer, plain.data())) return err;
  } else if (!evpDecrypt(cipher->evpName, key, iv, in, plain.data(), c.trailer)) {
    // Only an AEAD can tell a wrong key here (by its tag); the other modes
    // find out from the check words.
    if (cipher->tagBytes != 0) return ErrIncorrectPassphrase;
    return errorf("ssh: %s decryption failed", cipher->name);
  }
  return plain;
}

}  // namespace

ErrorOr<OpenSshContainer> readOpenSshContainer(std::span<const unsigned char> bytes) {
  if (bytes.size() < keyMagic.size() || asText(bytes.first(keyMagic.size())) != keyMagic) {
    return malformed("missing openssh-key-v1 magic");
  }
  WireReader r(bytes.subspan(keyMagic.size()));
  OpenSshContainer c;
  uint32_t keys = 0;
  if (!r.text(c.cipherName) || !r.text(c.kdfName) || !r.string(c.kdfOptions) || !r.u32(keys)) {
    return malformed("truncated header");
  }
  if (keys != 1) return errorf("ssh: OpenSSH key file holds %d keys, want exactly 1", keys);
  if (!r.string(c.publicKey) || !r.string(c.privateSection)) return malformed("truncated key sections");
  c.trailer = r.rest();
  return c;
}

ErrorOr<EvpKey> openOpenSshContainer(const OpenSshContainer& c, std::string_view passphrase) {
  SecretBytes plain;
  if (c.encrypted()) {
    if (passphrase.empty()) return Error::make("ssh: passphrase required");
    auto decrypted = decryptPrivateSection(c, passphrase);
    if (!decrypted) return decrypted.error();
    plain = std::move(*decrypted);
  } else {
    if (!passphrase.empty()) return ErrKeyNotEncrypted;
    if (c.kdfName != "none" || !c.kdfOptions.empty()) return malformed("KDF set for an unencrypted key");
    if (c.privateSection.empty() || c.privateSection.size() % plainBlockSize != 0) {
      return malformed("private section is not a whole number of blocks");
    }
    if (!c.trailer.empty()) return malformed("trailing data");
    plain = SecretBytes(asText(c.privateSection));
  }

  WireReader r(plain.span());
  uint32_t check1 = 0;
  uint32_t check2 = 0;
  if (!r.u32(check1) || !r.u32(check2)) return malformed("truncated private section");
  if (check1 != check2) return c.encrypted() ? ErrIncorrectPassphrase : malformed("check words differ");
  std::string_view type;
  if (!r.text(type)) return malformed("truncated private section");
  SecretBytes publicKey;
  auto key = readPrivateFields(r, type, publicKey);
  if (!key) return key.error();
  if (Error err = checkPrivateKey(key->get())) return errorf("ssh: malformed OpenSSH key: %w", err);
  std::string_view comment;
  if (!r.text(comment)) return malformed("truncated private section");
  const Bytes padding = r.rest();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != static_cast<unsigned char>(i + 1)) return malformed("wrong padding");
  }
  if (publicKey.view() != asText(c.publicKey)) return malformed("public key does not match the private key");
  return key;
}

namespace {

Bn getBn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return Bn(bn);
}

// The public key and the private fields (type first) of `key` in the
// container's encoding.
Error encodeRsa(const EVP_PKEY* key, SecretBytes& pub, SecretBytes& priv) {
  if (Bn extra = getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) {
    return Error::make("ssh: RSA keys with more than two primes are not supported");
  }
  Bn n = getBn(key, OSSL_PKEY_PARAM_RSA_N), e = getBn(key, OSSL_PKEY_PARAM_RSA_E),
     d = getBn(key, OSSL_PKEY_PARAM_RSA_D), p = getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
     q = getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2), iqmp = getBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !iqmp) return Error::make("ssh: RSA key lacks private or CRT parts");
  putString(pub, "ssh-rsa");
  putMpint(pub, e.get());
  putMpint(pub, n.get());
  putString(priv, "ssh-rsa");
  for (const Bn* part : {&n, &e, &d, &iqmp, &p, &q}) putMpint(priv, part->get());
  return Error();
}

Error encodeEcdsa(const EVP_PKEY* key, SecretBytes& pub, SecretBytes& priv) {
  char group[64] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1) {
    return Error::make("ssh: elliptic-curve key without a named curve is not supported");
  }
  const EcCurve* curve = nullptr;
  for (const EcCurve& c : curves) {
    if (std::string_view(group) == c.groupName) curve = &c;
  }
  if (!curve) return errorf("ssh: unsupported elliptic curve %s", group);
  Bn x = getBn(key, OSSL_PKEY_PARAM_EC_PUB_X), y = getBn(key, OSSL_PKEY_PARAM_EC_PUB_Y),
     d = getBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!x || !y || !d) return Error::make("ssh: elliptic-curve key lacks private or public parts");
  // The uncompressed point, whatever form the key was stored in.
  const int field = static_cast<int>(curve->fieldBytes);
  SecretBytes point(1 + 2 * curve->fieldBytes);
  point.data()[0] = 0x04;
  if (BN_bn2binpad(x.get(), point.data() + 1, field) != field ||
      BN_bn2binpad(y.get(), point.data() + 1 + field, field) != field) {
    return Error::make("ssh: elliptic-curve point out of range");
  }
  for (SecretBytes* out : {&pub, &priv}) {
    putString(*out, curve->sshType);
    putString(*out, curve->sshCurve);
    putString(*out, point.view());
  }
  putMpint(priv, d.get());
  return Error();
}

Error encodeEd25519(const EVP_PKEY* key, SecretBytes& pub, SecretBytes& priv) {
  SecretBytes pair(64);  // seed || public key, as OpenSSH stores it
  std::size_t seedSize = 32;
  std::size_t pkSize = 32;
  if (EVP_PKEY_get_raw_private_key(key, pair.data(), &seedSize) != 1 ||
      EVP_PKEY_get_raw_public_key(key, pair.data() + 32, &pkSize) != 1 || seedSize != 32 || pkSize != 32) {
    return Error::make("ssh: Ed25519 key lacks its raw parts");
  }
  const std::string_view pk = pair.view().substr(32);
  putString(pub, "ssh-ed25519");
  putString(pub, pk);
  putString(priv, "ssh-ed25519");
  putString(priv, pk);
  putString(priv, pair.view());
  return Error();
}

}  // namespace

ErrorOr<SecretBytes> marshalOpenSshPrivateKey(const EVP_PKEY* key, std::string_view comment) {
  SecretBytes pub;
  SecretBytes fields;
  Error err;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: err = encodeRsa(key, pub, fields); break;
    case EVP_PKEY_EC: err = encodeEcdsa(key, pub, fields); break;
    case EVP_PKEY_ED25519: err = encodeEd25519(key, pub, fields); break;
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      err = errorf("ssh: unsupported key type %s", name ? name : "(unknown)");
    }
  }
  if (err) return err;

  uint32_t check = 0;
  unsigned char random[4];
  if (RAND_bytes(random, sizeof random) != 1) return Error::make("ssh: no random bytes for the check words");
  std::memcpy(&check, random, sizeof check);

  SecretBytes section;
  putU32(section, check);
  putU32(section, check);
  section.append(fields.view());
  putString(section, comment);
  for (char pad = 1; section.size() % plainBlockSize != 0; ++pad) section.append(std::string_view(&pad, 1));

  PemBlock block;
  block.type = std::string(openSshPemType);
  block.bytes.append(keyMagic);
  putString(block.bytes, "none");
  putString(block.bytes, "none");
  putString(block.bytes, "");
  putU32(block.bytes, 1);
  putString(block.bytes, pub.view());
  putString(block.bytes, section.view());
  return encodePemBlock(block);
}

}  // namespace sshexec
