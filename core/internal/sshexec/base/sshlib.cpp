// One-time libssh initialisation and the wait on a session's socket.
#include "sshexec/base/sshlib.h"

#include <libssh/callbacks.h>
#include <openssl/crypto.h>

#include <poll.h>

#include <mutex>

namespace sshexec {
namespace {

void discardLog(int, const char*, const char*, void*) {}

}  // namespace

void ensureSshLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before anything else touches OpenSSL: otherwise its first use loads
    // openssl.cnf, or whatever file OPENSSL_CONF names, and that can load
    // providers, change defaults or switch algorithms off.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    ssh_set_log_callback(discardLog);
    ssh_set_log_level(SSH_LOG_NOLOG);
    ssh_init();
  });
}

ErrorOr<WaitEnd> waitSession(ssh_session s, Deadline deadline, const Context& ctx) {
  const int fd = ssh_get_fd(s);
  if (fd < 0) return Error::make("the connection is closed");
  short events = POLLIN;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
  auto waited = waitReady(fd, events, deadline, ctx);
  if (!waited) return waited.error();
  return waited->end;
}

}  // namespace sshexec
