// One-time libssh initialisation.
#include "sshlib.h"

#include <libssh/callbacks.h>

#include <mutex>

namespace sshexec {
namespace {

void discardLog(int, const char*, const char*, void*) {}

}  // namespace

void ensureSshLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_set_log_callback(discardLog);
    ssh_set_log_level(SSH_LOG_NOLOG);
    ssh_init();
  });
}

}  // namespace sshexec
