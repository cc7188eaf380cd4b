// staticKey: the exec operation's key source, the one inline key of the
// request.
#pragma once

#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/base/secret.h"
#include "sshexec/keys/key_resolver.h"

namespace sshexec {

// The key source of the exec operation: exactly one key, the decoded
// request bytes. The bytes are not copied here and stay owned (and wiped) by
// whoever made the staticKey; SecretValue ignores the name, never fails, and
// returns a fresh copy for the caller to wipe.
class staticKey final : public KeyResolver {
 public:
  explicit staticKey(std::string_view pem) : pem(pem) {}
  ErrorOr<SecretBytes> SecretValue(std::string_view) override;

  const std::string_view pem;
};

}  // namespace sshexec
