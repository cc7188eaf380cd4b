// KeyResolver: the interface of a source of private keys by name, which the
// executor asks for the key a host reference names.
#pragma once

#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/base/secret.h"

namespace sshexec {

// A source of private keys by name. SecretValue returns a fresh copy that
// the caller owns and wipes (SecretBytes wipes itself).
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  virtual ErrorOr<SecretBytes> SecretValue(std::string_view name) = 0;
};

}  // namespace sshexec
