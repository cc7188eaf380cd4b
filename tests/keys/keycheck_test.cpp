// Keys whose parts cannot work together are refused on every way in: plain
// and encrypted, OpenSSH, PKCS #1, SEC 1, DSA and PKCS #8, by NormalizeKey
// and by the exec path's parseUnencryptedPrivateKey alike. The keys are
// built here from the numbers of the fixture keys, with one part changed.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sshexec/keys/bcrypt_pbkdf.h"
#include "sshexec/keys/keycheck.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/keys/pem.h"
#include "support/key_material.h"

namespace sshexec {
namespace {

using kxtest::derOid;
using kxtest::derSequence;
using kxtest::derTlv;
using kxtest::encryptedPkcs8;
using kxtest::fixturePassphrase;
using kxtest::keyText;
using kxtest::pemText;

// Builds private keys by hand in every format the key reader takes, from the numbers of the
// fixture keys, and checks that NormalizeKey returns an exact error for each broken one.
// fixtureKey and part pull the numbers out of a fixture through OpenSSL. The der*, pkcs*, sec1P256
// and openSsh* builders put them back together with one number altered. expectRefused runs each
// Case through NormalizeKey and, when no passphrase is given, through parseUnencryptedPrivateKey
// too. The last test feeds the builders unchanged numbers and expects success, so a refusal above
// can only come from the altered part.
constexpr const char* invalidPrefix = "invalid ssh private key: ";
constexpr const char* wrongPrefix = "could not decrypt ssh key (wrong passphrase?): ";
constexpr const char* mismatch = "private key does not match its public key";

// Deleter so that each BIGNUM made here is freed by the Bn that holds it.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BN_dec2bn allocates a new BIGNUM because bn starts null; the Bn takes ownership of it.
Bn number(const char* decimal) {
  BIGNUM* bn = nullptr;
  BN_dec2bn(&bn, decimal);
  return Bn(bn);
}
Bn copy(const BIGNUM* bn) { return Bn(BN_dup(bn)); }
// Returns a new number off by delta, leaving the input alone; plus(n, 1) turns an odd modulus into
// an even one.
Bn plus(const BIGNUM* bn, int delta) {
  Bn out(BN_dup(bn));
  if (delta >= 0) BN_add_word(out.get(), static_cast<BN_ULONG>(delta));
  else BN_sub_word(out.get(), static_cast<BN_ULONG>(-delta));
  return out;
}

// The OpenSSL key of an unencrypted fixture, and its numbers.
EvpKey fixtureKey(const std::string& name) {
  // Records a non-fatal failure and returns nullptr on any step that fails, so a test carries on
  // and reports what went wrong.
  const std::string text = keyText(name);
  auto block = decodePemBlock(text);
  EXPECT_TRUE(block) << block.error().message();
  if (!block) return nullptr;
  // OpenSSH keys are not read by OpenSSL, so they go through the container reader, opened with an
  // empty passphrase because fixtures read here are unencrypted.
  if (block->type == openSshPemType) {
    auto container = readOpenSshContainer(block->bytes.span());
    EXPECT_TRUE(container) << container.error().message();
    if (!container) return nullptr;
    auto key = openOpenSshContainer(*container, "");
    EXPECT_TRUE(key) << key.error().message();
    return key ? std::move(*key) : nullptr;
  }
  // Every other PEM type is left to OpenSSL, with no password callback.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EvpKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  EXPECT_TRUE(key) << name;
  return key;
}
Bn part(const EvpKey& key, const char* name) {
  // With bn null, EVP_PKEY_get_bn_param allocates the result, which the returned Bn then owns.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &bn), 1) << name;
  return Bn(bn);
}
std::string pointOf(const EvpKey& key) {
  // 200 bytes is room enough for an uncompressed P-256 point, which is 65 bytes: 0x04, then 32
  // bytes each of x and y.
  std::string point(200, '\0');
  std::size_t size = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                            reinterpret_cast<unsigned char*>(point.data()), point.size(), &size),
            1);
  // Shrinks the buffer to the length OpenSSL reported.
  point.resize(size);
  return point;
}

// DER integers, built by hand so that any number can be placed.
std::string derInteger(const BIGNUM* bn) {
  // Going through ASN1_INTEGER gives the minimal DER form, with a leading zero byte added when the
  // top bit is set so the value stays positive.
  ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(bn, nullptr);
  unsigned char* out = nullptr;
  const int n = i2d_ASN1_INTEGER(integer, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  ASN1_INTEGER_free(integer);
  return der;
}
std::string derSmall(int value) { return derInteger(number(std::to_string(value).c_str()).get()); }
// PKCS #1 RSAPrivateKey from n, e, d, p, q; the CRT values are derived.
std::string pkcs1Rsa(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q) {
  BN_CTX* ctx = BN_CTX_new();
  // The CRT values follow from the given numbers: dmp1 = d mod (p - 1), dmq1 = d mod (q - 1), iqmp
  // = q⁻¹ mod p. With e = d = 1, both dmp1 and dmq1 come out as 1.
  Bn pm1(BN_dup(p)), qm1(BN_dup(q)), dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  BN_mod(dmp1.get(), d, pm1.get(), ctx);
  BN_mod(dmq1.get(), d, qm1.get(), ctx);
  BN_mod_inverse(iqmp.get(), q, p, ctx);
  BN_CTX_free(ctx);
  // Version 0 first, then the eight integers in the PKCS #1 order.
  return derSequence({derSmall(0), derInteger(n), derInteger(e), derInteger(d), derInteger(p), derInteger(q),
                      derInteger(dmp1.get()), derInteger(dmq1.get()), derInteger(iqmp.get())});
}

// SEC 1 ECPrivateKey on P-256.
std::string sec1P256(const BIGNUM* d, const std::string& point) {
  std::string scalar(32, '\0');
  // The scalar is written big-endian and left-padded with zeros to 32 bytes, so d = 0 gives 32
  // zero bytes and d = the group order still fits.
  BN_bn2binpad(d, reinterpret_cast<unsigned char*>(scalar.data()), 32);
  // Version 1, the scalar as an OCTET STRING, the curve OID under tag [0], and the public point
  // under tag [1] as a BIT STRING whose leading zero byte says no bits are unused.
  return derSequence({derSmall(1), derTlv(0x04, scalar), derTlv(0xa0, derOid(NID_X9_62_prime256v1)),
                      derTlv(0xa1, derTlv(0x03, std::string(1, '\0') + point))});
}

// PKCS #8 PrivateKeyInfo around a key of `algorithm` (its DER identifier).
std::string pkcs8(const std::string& algorithm, const std::string& privateKey) {
  // Version 0, the algorithm identifier as given, and the inner key DER wrapped in an OCTET
  // STRING.
  return derSequence({derSmall(0), algorithm, derTlv(0x04, privateKey)});
}
// rsaEncryption takes an explicit NULL parameter (tag 0x05, empty).
std::string rsaAlgorithm() { return derSequence({derOid(NID_rsaEncryption), derTlv(0x05, "")}); }
// id-ecPublicKey with the named curve as its parameter.
std::string p256Algorithm() { return derSequence({derOid(NID_X9_62_id_ecPublicKey), derOid(NID_X9_62_prime256v1)}); }

// Legacy encryption (Proc-Type and DEK-Info) of any DER under `type`.
std::string legacyEncrypted(const std::string& type, const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Follows the i2d convention PEM_ASN1_write_bio expects: it always returns the length, and
  // copies the ready-made DER and advances *out only when out is non-null.
  const auto copyDer = [](const void* x, unsigned char** out) {
    const auto* bytes = static_cast<const std::string*>(x);
    if (out) {
      std::memcpy(*out, bytes->data(), bytes->size());
      *out += bytes->size();
    }
    return static_cast<int>(bytes->size());
  };
  // AES-128-CBC under fixturePassphrase; with no IV passed, OpenSSL chooses a random one and
  // writes it into the DEK-Info header.
  PEM_ASN1_write_bio(copyDer, type.c_str(), bio, &der, EVP_aes_128_cbc(),
                     reinterpret_cast<const unsigned char*>(fixturePassphrase), static_cast<int>(strlen(fixturePassphrase)), nullptr,
                     nullptr);
  char* text = nullptr;
  // Copies the PEM text out before BIO_free releases the buffer it points into.
  const long n = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// The SSH wire encoding.
std::string u32(uint32_t v) {
  // Big-endian: u32(0x01020304) yields the bytes 01 02 03 04.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A length word, then the bytes: sshString("abc") is 00 00 00 03 'a' 'b' 'c'.
std::string sshString(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }
std::string mpint(const BIGNUM* bn) {  // BN_bn2mpi writes exactly the SSH form
  // The first call only measures. For 128, BN_bn2mpi writes 00 00 00 02 00 80: a zero byte keeps
  // the high bit from reading as a sign.
  std::string out(static_cast<std::size_t>(BN_bn2mpi(bn, nullptr)), '\0');
  BN_bn2mpi(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// An openssh-key-v1 container holding one key: `publicBlob` and the
// private fields (type first). With `encrypted`, under aes256-ctr and
// bcrypt with fixturePassphrase.
std::string openSshKey(const std::string& publicBlob, const std::string& privateFields, bool encrypted = false) {
  // The private section must be a whole number of cipher blocks: 16 for aes256-ctr, 8 when it is
  // not encrypted.
  const std::size_t blockSize = encrypted ? 16 : 8;
  // The two check words must be equal for the section to open. The comment string "crafted"
  // follows the key fields.
  std::string section = u32(0x01020304) + u32(0x01020304) + privateFields + sshString("crafted");
  // Pads with 1, 2, 3, …; a 45-byte section with 8-byte blocks gains 1 2 3 and becomes 48.
  for (char pad = 1; section.size() % blockSize != 0; ++pad) section += pad;
  std::string kdfOptions;
  if (encrypted) {
    const std::string salt(16, 's');
    // KDF options: the 16-byte salt as a string, then 2 bcrypt rounds.
    kdfOptions = sshString(salt) + u32(2);
    // 48 bytes: a 32-byte AES-256 key followed by a 16-byte IV, taken from a single bcrypt_pbkdf
    // output.
    unsigned char keyIv[48];
    EXPECT_FALSE(bcryptPbkdf(fixturePassphrase, std::span(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()),
                             2, keyIv));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    auto* data = reinterpret_cast<unsigned char*>(section.data());
    // CTR is a stream mode, so one in-place update encrypts the whole section and no final call is
    // needed.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, keyIv, keyIv + 32), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, data, &n, data, static_cast<int>(section.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
  }
  // The magic is spelled with an explicit length of 15 so its closing NUL is kept, then cipher,
  // KDF, KDF options and a key count of 1.
  const std::string body = std::string("openssh-key-v1\0", 15) + sshString(encrypted ? "aes256-ctr" : "none") +
                           sshString(encrypted ? "bcrypt" : "none") + sshString(kdfOptions) + u32(1) +
                           sshString(publicBlob) + sshString(section);
  // Wrapped as PEM under the OpenSSH block type.
  return pemText(std::string(openSshPemType), body);
}

std::string openSshRsa(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                       bool encrypted = false) {
  BN_CTX* ctx = BN_CTX_new();
  Bn iqmp(BN_new());
  // OpenSSH stores only iqmp = q⁻¹ mod p of the CRT values.
  BN_mod_inverse(iqmp.get(), q, p, ctx);
  BN_CTX_free(ctx);
  // The public blob orders e before n, while the private fields order n, e, d, iqmp, p, q.
  return openSshKey(sshString("ssh-rsa") + mpint(e) + mpint(n),
                    sshString("ssh-rsa") + mpint(n) + mpint(e) + mpint(d) + mpint(iqmp.get()) + mpint(p) + mpint(q),
                    encrypted);
}
std::string openSshP256(const BIGNUM* d, const std::string& point) {
  // Type, curve name and point; the private fields repeat them and add d.
  const std::string head = sshString("ecdsa-sha2-nistp256") + sshString("nistp256") + sshString(point);
  return openSshKey(head, head + mpint(d));
}
std::string openSshDsa(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x) {
  // The public numbers p, q, g, y; the private fields repeat them and add x.
  const std::string head = sshString("ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y);
  return openSshKey(head, head + mpint(x));
}

// One hand-built key, the passphrase to open it with (empty when it is unencrypted), and the error
// it must produce.
struct Case {
  std::string name;
  std::string text;
  std::string passphrase;
  std::string want;  // the exact NormalizeKey error
};

// Every case must fail with exactly its own message. Unencrypted cases are checked on the second
// reader as well.
void expectRefused(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors found after decryption keep wrongPrefix, which is why the encrypted cases expect it
    // even though the passphrase is right.
    auto out = NormalizeKey(c.text, c.passphrase);
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_FALSE(out);
    if (c.passphrase.empty()) {
      // The exec path reads keys the same way and refuses them alike.
      auto key = parseUnencryptedPrivateKey(c.text);
      // parseUnencryptedPrivateKey gives the message without invalidPrefix, so the prefix is added
      // before comparing.
      EXPECT_EQ(invalidPrefix + key.error().message(), c.want);
      EXPECT_FALSE(key);
    }
  }
}

// 15 * 77: an 11-bit modulus whose parts fit each other (e = 3, d = 355).
struct TinyRsa {
  // 1155 lies between 2¹⁰ = 1024 and 2¹¹ = 2048, so it is 11 bits, which is what the small message
  // expects.
  Bn n = number("1155"), e = number("3"), d = number("355"), p = number("15"), q = number("77");
};

TEST(KeyCheckTest, RsaKeysThatCannotWorkAreRefused) {
  ensureSshLibrary();
  const EvpKey pem = fixtureKey("pem-rsa");
  // Numbers from the PEM fixture feed the PKCS cases; those from the OpenSSH fixture feed the
  // OpenSSH cases.
  const Bn n = part(pem, OSSL_PKEY_PARAM_RSA_N), e = part(pem, OSSL_PKEY_PARAM_RSA_E),
           d = part(pem, OSSL_PKEY_PARAM_RSA_D), p = part(pem, OSSL_PKEY_PARAM_RSA_FACTOR1),
           q = part(pem, OSSL_PKEY_PARAM_RSA_FACTOR2);
  const EvpKey ossh = fixtureKey("openssh-rsa");
  const Bn on = part(ossh, OSSL_PKEY_PARAM_RSA_N), op = part(ossh, OSSL_PKEY_PARAM_RSA_FACTOR1),
           oq = part(ossh, OSSL_PKEY_PARAM_RSA_FACTOR2);
  const Bn zero = number("0"), one = number("1");
  const TinyRsa tiny;
  const std::string pkcs1 = "ssh: RSA PRIVATE KEY block: ";
  const std::string exponent = "RSA public exponent must be odd, at least 3 and below the modulus";
  const std::string small = "RSA key of 11 bits is below the minimum of 1024 bits";
  // Since 1 · 1 ≡ 1, d still inverts e, so only the exponent rule is left to refuse this key, not
  // the match check.
  const std::string eOne = pkcs1Rsa(n.get(), one.get(), one.get(), p.get(), q.get());  // d = 1 fits e = 1
  // d + 2 no longer inverts e, so every format check passes and only the match check fails.
  expectRefused({
      {"PKCS #1, n = 0", pemText("RSA PRIVATE KEY", pkcs1Rsa(zero.get(), e.get(), d.get(), p.get(), q.get())), "",
       invalidPrefix + pkcs1 + "RSA key of 0 bits is below the minimum of 1024 bits"},
      {"PKCS #1, even n", pemText("RSA PRIVATE KEY", pkcs1Rsa(plus(n.get(), 1).get(), e.get(), d.get(), p.get(), q.get())),
       "", invalidPrefix + pkcs1 + "RSA modulus is even"},
      {"PKCS #1, e = 1", pemText("RSA PRIVATE KEY", eOne), "", invalidPrefix + pkcs1 + exponent},
      {"PKCS #1, 11 bits", pemText("RSA PRIVATE KEY", pkcs1Rsa(tiny.n.get(), tiny.e.get(), tiny.d.get(), tiny.p.get(),
                                                               tiny.q.get())),
       "", invalidPrefix + pkcs1 + small},
      {"PKCS #1, d changed", pemText("RSA PRIVATE KEY", pkcs1Rsa(n.get(), e.get(), plus(d.get(), 2).get(), p.get(), q.get())),
       "", invalidPrefix + pkcs1 + mismatch},
      {"PKCS #8, e = 1", pemText("PRIVATE KEY", pkcs8(rsaAlgorithm(), eOne)), "",
       invalidPrefix + std::string("ssh: PRIVATE KEY block: ") + exponent},
      {"legacy encrypted, e = 1", legacyEncrypted("RSA PRIVATE KEY", eOne), fixturePassphrase,
       wrongPrefix + pkcs1 + exponent},
      {"encrypted PKCS #8, e = 1", encryptedPkcs8(pkcs8(rsaAlgorithm(), eOne), fixturePassphrase), fixturePassphrase,
       wrongPrefix + std::string("ssh: ENCRYPTED PRIVATE KEY block: ") + exponent},
      {"OpenSSH, e = 1", openSshRsa(on.get(), one.get(), one.get(), op.get(), oq.get()), "",
       invalidPrefix + std::string("ssh: malformed OpenSSH key: ") + exponent},
      {"OpenSSH, 11 bits", openSshRsa(tiny.n.get(), tiny.e.get(), tiny.d.get(), tiny.p.get(), tiny.q.get()), "",
       invalidPrefix + std::string("ssh: malformed OpenSSH key: ") + small},
      {"encrypted OpenSSH, e = 1", openSshRsa(on.get(), one.get(), one.get(), op.get(), oq.get(), true), fixturePassphrase,
       wrongPrefix + std::string("ssh: malformed OpenSSH key: ") + exponent},
  });
}

TEST(KeyCheckTest, EcKeysThatCannotWorkAreRefused) {
  ensureSshLibrary();
  const EvpKey pem = fixtureKey("pem-ecdsa256");
  const Bn d = part(pem, OSSL_PKEY_PARAM_PRIV_KEY);
  const std::string point = pointOf(pem);
  const EvpKey ossh = fixtureKey("openssh-ecdsa256");
  const Bn od = part(ossh, OSSL_PKEY_PARAM_PRIV_KEY);
  const std::string opoint = pointOf(ossh);
  // P-256's group order gives the first private number that falls out of range.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  // The order is copied out because it belongs to the group freed on the next line.
  const Bn order = copy(EC_GROUP_get0_order(group));
  EC_GROUP_free(group);
  const Bn zero = number("0");
  const std::string sec1 = "ssh: EC PRIVATE KEY block: ";
  const std::string range = "EC private number is out of range";
  // The point of the other fixture: a valid point, just not this d's.
  const std::string otherPoint = sec1P256(d.get(), opoint);
  // d = 0 and d = order lie just outside 1 … order - 1, the range accepted.
  expectRefused({
      {"SEC 1, d = 0", pemText("EC PRIVATE KEY", sec1P256(zero.get(), point)), "", invalidPrefix + sec1 + range},
      {"SEC 1, d = order", pemText("EC PRIVATE KEY", sec1P256(order.get(), point)), "", invalidPrefix + sec1 + range},
      {"SEC 1, another key's point", pemText("EC PRIVATE KEY", otherPoint), "", invalidPrefix + sec1 + mismatch},
      {"PKCS #8, another key's point", pemText("PRIVATE KEY", pkcs8(p256Algorithm(), otherPoint)), "",
       invalidPrefix + std::string("ssh: PRIVATE KEY block: ") + mismatch},
      {"legacy encrypted, another key's point", legacyEncrypted("EC PRIVATE KEY", otherPoint), fixturePassphrase,
       wrongPrefix + sec1 + mismatch},
      {"encrypted PKCS #8, another key's point",
       encryptedPkcs8(pkcs8(p256Algorithm(), otherPoint), fixturePassphrase), fixturePassphrase,
       wrongPrefix + std::string("ssh: ENCRYPTED PRIVATE KEY block: ") + mismatch},
      // The private number one off its public point.
      {"OpenSSH, d changed", openSshP256(plus(od.get(), 1).get(), opoint), "",
       invalidPrefix + std::string("ssh: malformed OpenSSH key: ") + mismatch},
      {"OpenSSH, d = 0", openSshP256(zero.get(), opoint), "",
       invalidPrefix + std::string("ssh: malformed OpenSSH key: ") + range},
  });
}

TEST(KeyCheckTest, DsaKeysThatCannotWorkAreRefused) {
  ensureSshLibrary();
  const EvpKey pem = fixtureKey("pem-dsa");
  const Bn p = part(pem, OSSL_PKEY_PARAM_FFC_P), q = part(pem, OSSL_PKEY_PARAM_FFC_Q),
           g = part(pem, OSSL_PKEY_PARAM_FFC_G), y = part(pem, OSSL_PKEY_PARAM_PUB_KEY),
           x = part(pem, OSSL_PKEY_PARAM_PRIV_KEY);
  const EvpKey ossh = fixtureKey("openssh-dsa");
  const Bn op = part(ossh, OSSL_PKEY_PARAM_FFC_P), oq = part(ossh, OSSL_PKEY_PARAM_FFC_Q),
           og = part(ossh, OSSL_PKEY_PARAM_FFC_G), oy = part(ossh, OSSL_PKEY_PARAM_PUB_KEY),
           ox = part(ossh, OSSL_PKEY_PARAM_PRIV_KEY);
  // The legacy DSA layout: version 0, then p, q, g, y, x.
  const auto legacyDsa = [](const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x) {
    return derSequence({derSmall(0), derInteger(p), derInteger(q), derInteger(g), derInteger(y), derInteger(x)});
  };
  // PKCS #8 holds only x: OpenSSL derives y from it.
  const auto pkcs8Dsa = [](const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* x) {
    return pkcs8(derSequence({derOid(NID_dsa), derSequence({derInteger(p), derInteger(q), derInteger(g)})}),
                 derInteger(x));
  };
  // p + 2 is no prime: the order of the subgroup no longer divides p - 1.
  const std::string compositeP = pkcs8Dsa(plus(p.get(), 2).get(), q.get(), g.get(), x.get());
  const std::string dsa = "ssh: DSA PRIVATE KEY block: ";
  const std::string misfit = "DSA parameters do not fit each other";
  // In the g = 1 case y is also 1, and 1ˣ = 1 still fits x, so only the parameter check can refuse
  // it. x = q is the first value at or above q.
  expectRefused({
      {"PKCS #8, p not prime", pemText("PRIVATE KEY", compositeP), "",
       invalidPrefix + std::string("ssh: PRIVATE KEY block: ") + misfit},
      {"encrypted PKCS #8, p not prime", encryptedPkcs8(compositeP, fixturePassphrase), fixturePassphrase,
       wrongPrefix + std::string("ssh: ENCRYPTED PRIVATE KEY block: ") + misfit},
      {"DSA, y of another x", pemText("DSA PRIVATE KEY", legacyDsa(p.get(), q.get(), g.get(), y.get(), plus(x.get(), 1).get())),
       "", invalidPrefix + dsa + mismatch},
      {"legacy encrypted, y of another x",
       legacyEncrypted("DSA PRIVATE KEY", legacyDsa(p.get(), q.get(), g.get(), y.get(), plus(x.get(), 1).get())),
       fixturePassphrase, wrongPrefix + dsa + mismatch},
      {"DSA, x = q", pemText("DSA PRIVATE KEY", legacyDsa(p.get(), q.get(), g.get(), y.get(), q.get())), "",
       invalidPrefix + dsa + "DSA private number is out of range"},
      // The private number one off its public number.
      {"OpenSSH, x changed", openSshDsa(op.get(), oq.get(), og.get(), oy.get(), plus(ox.get(), 1).get()), "",
       invalidPrefix + std::string("ssh: malformed OpenSSH key: ") + mismatch},
      {"OpenSSH, g = 1", openSshDsa(op.get(), oq.get(), number("1").get(), number("1").get(), ox.get()), "",
       invalidPrefix + std::string("ssh: malformed OpenSSH key: ") + misfit},
  });
}

TEST(KeyCheckTest, BuiltKeysPassWhenNothingIsChanged) {
  // The builders above make keys that are accepted as they stand: what the
  // tests above refuse is the one changed part.
  ensureSshLibrary();
  const EvpKey rsa = fixtureKey("openssh-rsa");
  const EvpKey ec = fixtureKey("openssh-ecdsa256");
  const EvpKey dsa = fixtureKey("openssh-dsa");
  const EvpKey pemRsa = fixtureKey("pem-rsa");
  const EvpKey pemEc = fixtureKey("pem-ecdsa256");
  const EvpKey pemDsa = fixtureKey("pem-dsa");
  const Bn p = part(pemDsa, OSSL_PKEY_PARAM_FFC_P), q = part(pemDsa, OSSL_PKEY_PARAM_FFC_Q),
           g = part(pemDsa, OSSL_PKEY_PARAM_FFC_G), y = part(pemDsa, OSSL_PKEY_PARAM_PUB_KEY),
           x = part(pemDsa, OSSL_PKEY_PARAM_PRIV_KEY);
  // Shared p, q, g parameters for the PKCS #8 DSA case, which carries only x.
  const std::string dsaParams = derSequence({derInteger(p.get()), derInteger(q.get()), derInteger(g.get())});
  const std::string rsaDer = pkcs1Rsa(part(pemRsa, OSSL_PKEY_PARAM_RSA_N).get(), part(pemRsa, OSSL_PKEY_PARAM_RSA_E).get(),
                                      part(pemRsa, OSSL_PKEY_PARAM_RSA_D).get(),
                                      part(pemRsa, OSSL_PKEY_PARAM_RSA_FACTOR1).get(),
                                      part(pemRsa, OSSL_PKEY_PARAM_RSA_FACTOR2).get());
  // The PEM EC fixture's own d and point, so the SEC 1 DER fits together.
  const std::string ecDer = sec1P256(part(pemEc, OSSL_PKEY_PARAM_PRIV_KEY).get(), pointOf(pemEc));
  struct Good {
    const char* name;
    std::string text;
    std::string passphrase;
  };
  // One entry for each builder and each way of wrapping, all fed the unchanged numbers of their
  // fixture.
  const std::vector<Good> good = {
      {"OpenSSH RSA", openSshRsa(part(rsa, OSSL_PKEY_PARAM_RSA_N).get(), part(rsa, OSSL_PKEY_PARAM_RSA_E).get(),
                                 part(rsa, OSSL_PKEY_PARAM_RSA_D).get(), part(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1).get(),
                                 part(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2).get()),
       ""},
      {"encrypted OpenSSH RSA",
       openSshRsa(part(rsa, OSSL_PKEY_PARAM_RSA_N).get(), part(rsa, OSSL_PKEY_PARAM_RSA_E).get(),
                  part(rsa, OSSL_PKEY_PARAM_RSA_D).get(), part(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1).get(),
                  part(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2).get(), true),
       fixturePassphrase},
      {"OpenSSH ECDSA", openSshP256(part(ec, OSSL_PKEY_PARAM_PRIV_KEY).get(), pointOf(ec)), ""},
      {"OpenSSH DSA", openSshDsa(part(dsa, OSSL_PKEY_PARAM_FFC_P).get(), part(dsa, OSSL_PKEY_PARAM_FFC_Q).get(),
                                 part(dsa, OSSL_PKEY_PARAM_FFC_G).get(), part(dsa, OSSL_PKEY_PARAM_PUB_KEY).get(),
                                 part(dsa, OSSL_PKEY_PARAM_PRIV_KEY).get()),
       ""},
      {"PKCS #1", pemText("RSA PRIVATE KEY", rsaDer), ""},
      {"PKCS #8 RSA", pemText("PRIVATE KEY", pkcs8(rsaAlgorithm(), rsaDer)), ""},
      {"legacy encrypted PKCS #1", legacyEncrypted("RSA PRIVATE KEY", rsaDer), fixturePassphrase},
      {"SEC 1", pemText("EC PRIVATE KEY", ecDer), ""},
      {"DSA", pemText("DSA PRIVATE KEY", derSequence({derSmall(0), derInteger(p.get()), derInteger(q.get()),
                                                      derInteger(g.get()), derInteger(y.get()), derInteger(x.get())})),
       ""},
      {"PKCS #8 DSA", pemText("PRIVATE KEY", pkcs8(derSequence({derOid(NID_dsa), dsaParams}), derInteger(x.get()))), ""},
      {"encrypted PKCS #8 EC", encryptedPkcs8(pkcs8(p256Algorithm(), ecDer), fixturePassphrase), fixturePassphrase},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.name);
    // Only NormalizeKey is checked here; the error message is printed only when it fails.
    auto out = NormalizeKey(g.text, g.passphrase);
    EXPECT_TRUE(out) << out.error().message();
  }
}

}  // namespace
}  // namespace sshexec
