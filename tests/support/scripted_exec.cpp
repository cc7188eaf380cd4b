// Exec calls against the scripted server.
#include "support/scripted_exec.h"

#include <gtest/gtest.h>

#include <future>

#include "sshexec/keys/statickey.h"

namespace kxtest {

const std::string& scriptedClientKey() {
  // Read once on first use; a function-local static is initialised exactly once even with
  // concurrent callers.
  static const std::string key = readFile(std::string(KX_TEST_DATA_DIR) + "/keys/openssh-ed25519.key");
  return key;
}

sshexec::ErrorOr<std::size_t> MemorySink::write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  bytes_.append(data);
  return data.size();
}

std::string MemorySink::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

namespace {

// Exec against `server`; stopping it sets a hung call free.
template <typename Server>
sshexec::ExecResult execOnServer(Server& server, const ScratchDir& dir, const Call& call) {
  auto keys = std::make_shared<sshexec::staticKey>(scriptedClientKey());
  // Each call gets a fresh executor whose known-hosts file lives in the caller's scratch
  // directory, so host keys recorded by one test stay with that test.
  const sshexec::Executor executor = sshexec::New(keys, dir / "known_hosts", std::chrono::seconds(0));
  sshexec::HostRef ref;
  ref.Addr = "127.0.0.1";
  ref.Port = server.port();
  ref.User = "tester";
  ref.HostKey = call.policy;
  ref.KeyName = "stdin";
  sshexec::Opts opts;
  opts.Timeout = call.timeout;
  opts.RecordSink = call.recording;
  // Exec runs on its own thread so this thread can wait with a bound; capturing by reference is
  // sound because get() is called before any captured object goes out of scope.
  auto pending = std::async(std::launch::async, [&] {
    return executor.Exec(call.context ? *call.context : sshexec::Context::background(), ref, call.command, opts);
  });
  if (pending.wait_for(hangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "Exec did not return within " << hangLimit.count() << " s";
    // Stopping the server ends its connections, which makes the hung Exec return, so the get()
    // below does not block forever; the test is already marked failed.
    server.stop();
  }
  return pending.get();
}

}  // namespace

// Both overloads share execOnServer, which needs only port() and stop() from the server.
sshexec::ExecResult execOn(ScriptedServer& server, const ScratchDir& dir, const Call& call) {
  return execOnServer(server, dir, call);
}

sshexec::ExecResult execOn(RawSshServer& server, const ScratchDir& dir, const Call& call) {
  return execOnServer(server, dir, call);
}

}  // namespace kxtest
