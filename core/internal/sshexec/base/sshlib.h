// libssh set-up, owned libssh handles and the wait on a non-blocking
// session. ensureSshLibrary() must run before any libssh or OpenSSL call: it
// initialises OpenSSL without its configuration file and libssh once per
// process, and installs a silent log callback, so libssh never writes to our
// standard streams.
#pragma once

#include <libssh/libssh.h>

#include <memory>

#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/wait.h"

namespace sshexec {

// Thread-safe; cheap after the first call.
void ensureSshLibrary();

struct SshKeyDeleter {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
// An owned libssh key (public or private).
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

struct SshStringDeleter {
  void operator()(char* s) const noexcept { ssh_string_free_char(s); }
};
// A string that libssh allocated (for example a base64 export).
using SshCString = std::unique_ptr<char, SshStringDeleter>;

// One wait on a non-blocking session's socket: readable, or writable too
// while libssh has output pending, under `deadline` and `ctx` (see
// waitReady). Fails when the session has no socket any more.
ErrorOr<WaitEnd> waitSession(ssh_session s, Deadline deadline, const Context& ctx);

}  // namespace sshexec
