// The OpenSSH SHA-256 fingerprint of a public key: "SHA256:" and the
// unpadded standard base64 of the SHA-256 digest of the key's SSH wire
// encoding, 50 characters, as ssh-keygen -l prints it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sshexec/base/errors.h"

namespace sshexec {

// The length of every fingerprint.
inline constexpr std::size_t fingerprintChars = 50;

// The fingerprint of the key whose wire encoding is `blob`. Fails only when
// the digest cannot be computed.
ErrorOr<std::string> keyFingerprint(std::string_view blob);

// True when `text` has a fingerprint's form: "SHA256:" and 43 characters of
// the standard base64 alphabet.
bool isFingerprint(std::string_view text) noexcept;

}  // namespace sshexec
