// kx-ssh: reads one JSON request on standard input, performs it, writes one
// JSON response line on standard output. Arguments and environment are
// ignored. The exit status is 0 whenever a response was written. SIGTERM,
// SIGINT or SIGHUP cancels the run, which still answers; a second one ends
// the process at once.
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "cancel_on_signal.h"
#include "process_guard.h"
#include "sshexec/base/context.h"
#include "sshexec/helper/helper.h"
#include "sshexec/base/io.h"

int main() {
  // Before anything is read: the request may carry a passphrase or a key.
  kxssh::guardProcess();
  // OpenSSL's first initialisation decides for the whole process, so it is
  // made here, before any library call: no configuration file (it could
  // load providers, change defaults or switch algorithms off), and no
  // clean-up handler at exit, which would free OpenSSL's global tables
  // (algorithm names and methods, error strings, the random generator) one
  // by one just before the process and its memory go away. A failure here
  // fails every later OpenSSL call, which reports it.
  [[maybe_unused]] const int initialised =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  // A peer (agent, SSH server, the host's pipe) that goes away must turn
  // into an error value, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The run's cancellation context, ended by the first termination signal.
  // Set up before any thread exists (see CancelOnSignal::start). Should
  // either step fail, the helper runs as one that is not cancellable: the
  // signals keep their default action and end it without an answer.
  sshexec::Context ctx = sshexec::Context::background();
  std::unique_ptr<kxssh::CancelOnSignal> watcher;
  if (auto made = sshexec::Context::withCancel()) {
    if (auto started = kxssh::CancelOnSignal::start(*made)) {
      ctx = *made;
      watcher = std::move(*started);
    }
  }

  // The request read waits on the context too: a host that never closes
  // the helper's standard input can still cancel it.
  sshexec::FdSource in(STDIN_FILENO, ctx);
  sshexec::FdSink out(STDOUT_FILENO);
  const sshexec::Error err = sshexec::RunHelper(in, out, ctx);
  watcher.reset();
  kxssh::scrubAfterUse();
  if (!err) return 0;
  const std::string line = "kx-ssh: " + err.message() + "\n";
  // Best effort: there is nowhere left to report a failure of this write.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
