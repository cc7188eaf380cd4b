// PEM armour for private keys: finding the first block in a text, and
// writing a block. Decoded bodies and written texts live in self-wiping
// buffers, as they hold key material.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sshexec/base/errors.h"
#include "sshexec/base/secret.h"

namespace sshexec {

struct PemBlock {
  std::string type;  // the label between "-----BEGIN " and "-----"
  std::vector<std::pair<std::string, std::string>> headers;  // RFC 1421 headers, in order
  SecretBytes bytes;  // the decoded body

  // The value of the first header called `name`, if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Finds the first PEM block in `text`: a "-----BEGIN <type>-----" line
// (leading text is skipped), optional "Name: value" header lines, the base64
// body and the matching "-----END <type>-----" line. Fails with
// "ssh: no key found" when there is no BEGIN line.
ErrorOr<PemBlock> decodePemBlock(std::string_view text);

// Writes `block`: the BEGIN line, the headers followed by an empty line
// (when there are any), the body in base64 lines of 64 characters and the
// END line, each line ended by a line feed.
SecretBytes encodePemBlock(const PemBlock& block);

}  // namespace sshexec
