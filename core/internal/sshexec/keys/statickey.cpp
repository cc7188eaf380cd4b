// staticKey: hands out copies of the one key it was made with.
#include "sshexec/keys/statickey.h"

namespace sshexec {

ErrorOr<SecretBytes> staticKey::SecretValue(std::string_view) { return SecretBytes(pem); }

}  // namespace sshexec
