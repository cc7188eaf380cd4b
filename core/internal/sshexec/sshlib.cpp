// One-time libssh initialisation.
#include "sshlib.h"

#include <libssh/callbacks.h>
#include <openssl/crypto.h>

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

}  // namespace sshexec
