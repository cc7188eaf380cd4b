// Wiping of key material through OpenSSL, whose cleanse survives
// optimisation, and the growth of buffers that wipes the block they leave.
#include "sshexec/base/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace sshexec {

void zero(std::span<unsigned char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void zero(std::span<char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

// Both buffer kinds grow the same way. The bytes are copied with memcpy into
// room made by resize within the reserved block, so no temporary copy is
// made on the way and nothing reallocates behind our back.
template <typename Buffer>
void appendWipingOld(Buffer& bytes, std::string_view more) {
  if (more.empty()) return;
  const std::size_t needed = bytes.size() + more.size();
  if (needed > bytes.capacity()) {
    Buffer grown;
    grown.reserve(std::max(needed, bytes.capacity() * 2));
    grown.resize(bytes.size());
    if (!bytes.empty()) std::memcpy(grown.data(), bytes.data(), bytes.size());
    zero(bytes);
    bytes.swap(grown);
  }
  const std::size_t at = bytes.size();
  bytes.resize(needed);
  std::memcpy(bytes.data() + at, more.data(), more.size());
}

}  // namespace

void appendWipeOnGrow(std::string& bytes, std::string_view more) { appendWipingOld(bytes, more); }

void appendWipeOnGrow(std::vector<unsigned char>& bytes, std::string_view more) { appendWipingOld(bytes, more); }

void SecretBytes::append(std::string_view more) { appendWipeOnGrow(bytes_, more); }

void SecretBytes::resize(std::size_t size) {
  if (size >= bytes_.size()) {
    append(std::string(size - bytes_.size(), '\0'));
    return;
  }
  zero(std::span<unsigned char>(bytes_).subspan(size));
  bytes_.resize(size);
}

}  // namespace sshexec
