// Executor construction, key resolution and Exec.
#include "sshexec/exec/sshexec.h"
#include "sshexec/exec/sshexec_testing.h"

#include "sshexec/keys/keyfile.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/output/recording.h"
#include "sshexec/base/text.h"

namespace sshexec {

namespace testhooks {
void (*afterKeyBytesWiped)(const SecretBytes& bytes) = nullptr;
}  // namespace testhooks

Executor New(std::shared_ptr<KeyResolver> keys, std::string knownHostsPath, Duration timeout) {
  return Executor(std::move(keys), NewKnownHosts(std::move(knownHostsPath)),
                  timeout > Duration::zero() ? timeout : defaultTimeout);
}

std::string refLabel(const HostRef& ref) { return ref.Name.empty() ? ref.Addr : ref.Name; }

std::string hostID(std::string_view address, std::int64_t port) {
  std::string id;
  if (address.find(':') != std::string_view::npos) {
    id.append("[").append(address).append("]");
  } else {
    id.append(address);
  }
  return id.append(":").append(std::to_string(port));
}

HostKeyCallback wrapCapture(HostKeyCallback inner, std::function<void(const HostKey&)> peek) {
  return [inner = std::move(inner), peek = std::move(peek)](std::string_view hostname, std::string_view remoteAddr,
                                                            const HostKey& key, Deadline deadline) {
    peek(key);
    return inner(hostname, remoteAddr, key, deadline);
  };
}

namespace {

// A requested recording that could not be made, started or finalised.
Error recordingFailure(std::string_view format, const Error& cause) {
  return withMarker(errorf(format, cause), ErrRecordingFailed);
}

// Shows the test hook the key bytes once they are wiped.
struct ReportWipe {
  const SecretBytes& bytes;
  ~ReportWipe() {
    if (testhooks::afterKeyBytesWiped) testhooks::afterKeyBytesWiped(bytes);
  }
};

}  // namespace

ErrorOr<Signer> Executor::signer(const HostRef& ref) const {
  SecretBytes bytes;
  if (!ref.KeyName.empty()) {
    if (!keys_) return errorf("%w: no key resolver configured", ErrNoKey);
    auto value = keys_->SecretValue(ref.KeyName);
    if (!value) return errorf("sshexec: resolve key %q: %w", ref.KeyName, value.error());
    bytes = std::move(*value);  // transferred: wiped below
  } else if (!ref.KeyPath.empty()) {
    auto value = readKeyFile(ref.KeyPath);
    if (!value) return errorf("sshexec: read key file: %w", value.error());
    bytes = std::move(*value);  // transferred: wiped below
  } else {
    return ErrNoKey;
  }
  const ReportWipe report{bytes};
  WipeOnExit wipe(bytes);  // destroyed first: the wipe precedes the report

  if (bytes.empty()) return ErrNoKey;
  auto key = parseUnencryptedPrivateKey(bytes.view());
  if (!key) {
    return withMarker(errorf("sshexec: parse private key for %s: %w", refLabel(ref), key.error()), ErrKeyInvalid);
  }
  auto signer = Signer::fromPrivateKey(std::move(*key));
  if (!signer) {
    return withMarker(errorf("sshexec: parse private key for %s: %w", refLabel(ref), signer.error()), ErrKeyInvalid);
  }
  return signer;
}

ExecResult Executor::Exec(const Context& ctx, const HostRef& ref, std::string_view cmd, const Opts& opts) const {
  // The host key policy.
  const std::string policyText = ref.HostKey.empty() ? "accept-new" : ref.HostKey;
  HostKeyPolicy policy = HostKeyPolicy::acceptNew;
  if (policyText == "strict") {
    policy = HostKeyPolicy::strict;
  } else if (policyText != "accept-new") {
    return {std::nullopt, withMarker(errorf("sshexec: invalid hostkey policy %q", ref.HostKey), ErrInvalidArgument)};
  }
  // The user, the port, the address and the host identity. The user and
  // the command reach C APIs that would read them only up to a NUL byte:
  // refused, never cut, before anything reaches the server.
  const std::string user = ref.User.empty() ? "root" : ref.User;
  if (hasNul(user)) {
    Error refused = withMarker(errorf("sshexec: invalid user %q: it holds a NUL byte", user), ErrInvalidArgument);
    return {std::nullopt, refused};
  }
  if (hasNul(cmd)) {
    return {std::nullopt, Error::withCauses("sshexec: invalid command: it holds a NUL byte", {ErrInvalidArgument})};
  }
  const std::int64_t port = ref.Port == 0 ? 22 : ref.Port;
  const std::string& address = ref.Addr.empty() ? ref.Name : ref.Addr;
  const std::string id = hostID(address, port);

  // The signer: the call's own, else the one the host reference resolves to.
  Signer sig = opts.Signer;
  if (!sig) {
    auto resolved = signer(ref);
    if (!resolved) return {std::nullopt, resolved.error()};
    sig = std::move(*resolved);
  }

  // The time limit: the call's own, else the executor's.
  const Duration timeout = opts.Timeout > Duration::zero() ? opts.Timeout : timeout_;

  // The recording, fail-closed: a requested recording that cannot be made
  // stops the call before any connection.
  std::shared_ptr<cast> rec;
  if (opts.RecordMemory) {
    auto made = newCastInMemory(opts.RecordMemory, 80, 24);
    if (!made) return {std::nullopt, recordingFailure("sshexec: open recording (fail-closed): %w", made.error())};
    rec = std::move(*made);
  } else if (opts.RecordSink) {
    auto made = newCastWriter(opts.RecordSink, 80, 24);
    if (!made) return {std::nullopt, recordingFailure("sshexec: open recording (fail-closed): %w", made.error())};
    rec = std::move(*made);
  } else if (!opts.RecordPath.empty()) {
    auto made = newCast(opts.RecordPath, 80, 24);
    if (!made) return {std::nullopt, recordingFailure("sshexec: open recording (fail-closed): %w", made.error())};
    rec = std::move(*made);
  }

  // The command echo: only in the recording, outside the output budget.
  if (rec) {
    if (Error err = rec->event("i", commandLine(cmd))) {
      Error closeErr = rec->close();
      return {std::nullopt,
              recordingFailure("sshexec: initialize recording (fail-closed): %w", joinErrors({err, closeErr}))};
    }
  }

  // The Result, from here on handed back whatever happens.
  Result result;
  if (!opts.RecordMemory && !opts.RecordSink) result.Recording = opts.RecordPath;

  // The verifier, the fingerprint capture and the client configuration.
  // The capture fills HostKeyFP only while it is empty, so the first key
  // exchange's key stays even when a re-key shows another.
  bool newKey = false;
  // Its waits for the store's locks end with the context too.
  const std::shared_ptr<hostKeyVerifier> trust = known_->verifier(id, policy, ctx);
  ClientConfig cfg;
  cfg.user = user;
  cfg.signer = sig;
  cfg.recordedKeyType = [trust](Deadline deadline) { return trust->recordedAlgorithm(deadline); };
  cfg.hostKeyCallback = wrapCapture(
      [trust](std::string_view hostname, std::string_view remoteAddr, const HostKey& key, Deadline deadline) {
        return trust->callback(hostname, remoteAddr, key, deadline);
      },
      [&result](const HostKey& key) {
        if (result.HostKeyFP.empty()) result.HostKeyFP = key.fingerprint();
      });

  // The call's duration counts from here, the dial included.
  const auto start = MonoClock::now();

  // After authentication: record a pending key.
  const AfterHandshake afterHandshake = [&](Deadline deadline) -> Error {
    auto committed = trust->commit(deadline);
    if (!committed) return committed.error();
    if (!committed->added) return Error();
    newKey = true;
    result.HostKeyFP = committed->fingerprint;
    if (opts.OnHostKeyAccept) opts.OnHostKeyAccept(id, committed->fingerprint);
    return Error();
  };

  // Connect and run the command; a good run fills in its output. The
  // duration and whether a new key was recorded go into the Result whatever
  // the outcome.
  const Error ranErr = run(ctx, id, cfg, cmd, timeout, rec, afterHandshake, result);
  result.Duration = std::chrono::duration_cast<Duration>(MonoClock::now() - start);
  result.NewHostKey = newKey;
  result.KnownHostKeyFP = trust->recordedFingerprint();

  // Finalise the recording; a failure here fails even a good run, and its
  // output is then not handed out.
  if (rec) {
    if (Error closeErr = rec->close()) {
      Error finalizeErr = recordingFailure("sshexec: finalize recording (fail-closed): %w", closeErr);
      static_cast<RunOutput&>(result) = RunOutput();
      return {std::move(result), ranErr ? joinErrors({ranErr, finalizeErr}) : finalizeErr};
    }
  }
  return {std::move(result), ranErr};
}

}  // namespace sshexec
