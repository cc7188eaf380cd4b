// Standard base64 (RFC 4648 alphabet, "=" padding) as the helper protocol
// uses it: no line breaks when encoding; CR and LF skipped anywhere when
// decoding; non-zero spare bits of the last group accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/base/secret.h"

namespace sshexec {

std::string base64Encode(std::string_view bytes);
// Unpadded form, as fingerprints use it.
std::string base64EncodeUnpadded(std::string_view bytes);

// The padded encoding's length for `n` bytes.
constexpr std::size_t base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Building blocks for encoding into a caller's buffer, for output that is
// produced piece by piece. base64EncodeGroups encodes whole three-byte
// groups: `n` is a multiple of 3 and `out` receives n / 3 * 4 characters.
// base64EncodeLast encodes the final 1 or 2 bytes as one padded group of
// four characters.
void base64EncodeGroups(const unsigned char* in, std::size_t n, char* out) noexcept;
void base64EncodeLast(const unsigned char* in, std::size_t n, char* out) noexcept;

// Decodes into `out` (which is replaced). Wrong characters, wrong padding or
// a length that is not a whole number of groups fail with
// "illegal base64 data at input byte N" (N counts the input with CR and LF).
Error base64Decode(std::string_view text, std::string& out);
// The same into a buffer that wipes itself, for key material.
Error base64Decode(std::string_view text, SecretBytes& out);

}  // namespace sshexec
