// Key material for the key tests, built with OpenSSL's encoders where they
// can place what a test asks for, and by hand where they would refuse it.
#include "support/key_material.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "sshexec/base/secret.h"
#include "sshexec/keys/pem.h"
#include "support/scratch_dir.h"

namespace kxtest {

// Builds key test inputs as text: reads stored key files from the test data directory, assembles
// DER by hand (tag-length-value, sequences, object identifiers), wraps DER in PEM armour with the
// project's encoder, and makes encrypted PKCS#8 keys. encryptedPkcs8 has OpenSSL encrypt a real
// private key info under AES-256-CBC, while encryptedPkcs8Under pairs any given algorithm
// identifier with a fixed 64-byte body of zeros. Both end in encryptedKeyPem, which serializes and
// frees the structure.
std::string keyText(const std::string& name) {
  return readFile(std::string(KX_TEST_DATA_DIR) + "/keys/" + name + ".key");
}

std::string derTlv(unsigned char tag, const std::string& body) {
  std::string length;
  // Collects the length's bytes big-endian: a body of 300 bytes (0x012C) gives 01 2C.
  for (std::size_t n = body.size(); n > 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xff));
  // Under 128 bytes the length is one byte, 00 for an empty body; above it gets the long-form
  // prefix, so 300 becomes 82 01 2C.
  if (body.size() < 0x80) length = std::string(1, static_cast<char>(body.size()));
  else length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
  return std::string(1, static_cast<char>(tag)) + length + body;
}

std::string derSequence(const std::vector<std::string>& items) {
  std::string body;
  for (const std::string& item : items) body += item;
  return derTlv(0x30, body);
}

std::string derOid(int nid) {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which is copied and then freed.
  const int n = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string pemText(const std::string& type, const std::string& der) {
  sshexec::PemBlock block;
  block.type = type;
  block.bytes = sshexec::SecretBytes(der);
  return std::string(encodePemBlock(block).view());
}

namespace {

// `sig` in PEM armour as an "ENCRYPTED PRIVATE KEY"; frees `sig`.
std::string encryptedKeyPem(X509_SIG* sig) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_SIG(sig, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_SIG_free(sig);
  return pemText("ENCRYPTED PRIVATE KEY", der);
}

}  // namespace

std::string encryptedPkcs8(const std::string& privateKeyInfo, const std::string& passphrase) {
  const auto* at = reinterpret_cast<const unsigned char*>(privateKeyInfo.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(privateKeyInfo.size()));
  EXPECT_NE(p8, nullptr);
  // A PBE nid of -1 selects PBES2 with the given cipher, here with one iteration.
  X509_SIG* sig = PKCS8_encrypt_ex(-1, EVP_aes_256_cbc(), passphrase.data(), static_cast<int>(passphrase.size()),
                                   nullptr, 0, 1, p8, nullptr, nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return encryptedKeyPem(sig);
}

std::string encryptedPkcs8Under(X509_ALGOR* pbe) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  // The pointers refer into `sig`, so writing through them fills `sig`; `pbe` is copied and then
  // freed, so the caller hands over its ownership.
  X509_SIG_getm(sig, &alg, &data);
  X509_ALGOR_copy(alg, pbe);
  const unsigned char body[64] = {};
  ASN1_OCTET_STRING_set(data, body, sizeof body);
  X509_ALGOR_free(pbe);
  return encryptedKeyPem(sig);
}

}  // namespace kxtest
