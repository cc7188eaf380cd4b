// Key fingerprints; the digest comes from OpenSSL.
#include "sshexec/codec/fingerprint.h"

#include <openssl/evp.h>

#include "sshexec/codec/base64.h"

namespace sshexec {
namespace {

constexpr std::string_view fingerprintPrefix = "SHA256:";

bool isBase64Char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// A SHA-256 digest is 32 bytes, and its unpadded base64 is 43 characters (ten whole groups give
// 40, the last two bytes give 3). With the 7-character prefix that makes 50, the value of
// fingerprintChars.
ErrorOr<std::string> keyFingerprint(std::string_view blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    return Error::make("SHA-256 failed");
  }
  return std::string(fingerprintPrefix) +
         base64EncodeUnpadded(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
}

bool isFingerprint(std::string_view text) noexcept {
  // The length is checked first, so only 43 characters remain after the prefix. Since isBase64Char
  // rejects '=', a padded digest fails.
  if (text.size() != fingerprintChars || text.substr(0, fingerprintPrefix.size()) != fingerprintPrefix) return false;
  for (const char c : text.substr(fingerprintPrefix.size())) {
    if (!isBase64Char(c)) return false;
  }
  return true;
}

}  // namespace sshexec
