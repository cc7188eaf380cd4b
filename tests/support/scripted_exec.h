// Exec calls against the scripted servers (the libssh one and the raw one):
// one executor per call with the test client key, a known-hosts file in the
// caller's scratch directory, the caller's context and a hang guard, so that
// a test of the executor reads as the call and its checks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sshexec/base/io.h"
#include "sshexec/exec/sshexec.h"
#include "support/scratch_dir.h"
#include "support/servers/raw.h"
#include "support/servers/scripted.h"

namespace kxtest {

// Far beyond every time limit the scripted tests use: a call that has not
// returned by then is taken as hung, and the server is stopped to set it free.
inline constexpr auto hangLimit = std::chrono::seconds(60);

// The Ed25519 client key every scripted call authenticates with.
const std::string& scriptedClientKey();

// Keeps whatever the recorder writes. Thread-safe.
class MemorySink final : public sshexec::ByteSink {
 public:
  sshexec::ErrorOr<std::size_t> write(std::string_view data) override;
  std::string bytes() const;

 private:
  mutable std::mutex mu_;
  std::string bytes_;
};

struct Call {
  std::string policy = "accept-new";
  sshexec::Duration timeout = std::chrono::seconds(10);
  std::string command = "run it";
  std::shared_ptr<MemorySink> recording;  // none: no recording
  std::optional<sshexec::Context> context;  // none: Context::background()
};

// Runs Exec against `server` as user "tester" with the known-hosts file
// `dir`/known_hosts. If it does not return within hangLimit, the server is
// stopped (which ends every connection), the call is collected and the test
// fails.
sshexec::ExecResult execOn(ScriptedServer& server, const ScratchDir& dir, const Call& call);
sshexec::ExecResult execOn(RawSshServer& server, const ScratchDir& dir, const Call& call);

}  // namespace kxtest
