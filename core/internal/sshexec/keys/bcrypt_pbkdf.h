// bcrypt_pbkdf, the key derivation that protects encrypted OpenSSH private
// keys: SHA-512 around the Blowfish "expensive key schedule". Pure
// computation, safe from any thread; every intermediate state is wiped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sshexec/base/errors.h"

namespace sshexec {

// The most output bcryptPbkdf can produce (32 blocks of 32 bytes).
inline constexpr std::size_t maxBcryptPbkdfOutputBytes = 1024;

// Fills `out` (1 to maxBcryptPbkdfOutputBytes bytes) with key material
// derived from `passphrase` and `salt` (both non-empty) in `rounds` (at
// least 1) rounds; the work grows linearly with rounds, so callers bound it.
// The output is bit-compatible with OpenSSH's bcrypt_pbkdf.
Error bcryptPbkdf(std::string_view passphrase, std::span<const unsigned char> salt, uint32_t rounds,
                  std::span<unsigned char> out);

}  // namespace sshexec
