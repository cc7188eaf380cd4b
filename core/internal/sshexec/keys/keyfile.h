// Reading private key files: only a regular, single-link file that belongs to
// the effective user, is closed to group and others, is at most
// maxPrivateKeyFileBytes long and does not change while it is read.
#pragma once

#include <cstddef>
#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/base/secret.h"

namespace sshexec {

// The largest private key file that is read.
inline constexpr std::size_t maxPrivateKeyFileBytes = 1048576;

// Returns the file's bytes in a buffer that wipes itself; bytes read and then
// refused are wiped before the error returns. The file is always closed.
ErrorOr<SecretBytes> readKeyFile(std::string_view path);

}  // namespace sshexec
