// Wiping of key material through OpenSSL, whose cleanse survives optimisation.
#include "sshexec/base/secret.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace sshexec {

void zero(std::span<unsigned char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void zero(std::span<char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void SecretBytes::append(std::string_view more) {
  if (more.empty()) return;
  const std::size_t needed = bytes_.size() + more.size();
  if (needed > bytes_.capacity()) {
    std::vector<unsigned char> grown;
    grown.reserve(std::max(needed, bytes_.capacity() * 2));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_.swap(grown);
  }
  bytes_.insert(bytes_.end(), more.begin(), more.end());
}

void SecretBytes::resize(std::size_t size) {
  if (size >= bytes_.size()) {
    append(std::string(size - bytes_.size(), '\0'));
    return;
  }
  zero(std::span<unsigned char>(bytes_).subspan(size));
  bytes_.resize(size);
}

}  // namespace sshexec
