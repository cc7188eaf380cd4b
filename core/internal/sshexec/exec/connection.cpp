// The two steps of a run, connect and runCommand, and run, which does both;
// the host key algorithm order and the exit code tables. The SSH client
// itself, its callbacks and its waits, live in ssh_client.cpp.
#include "sshexec/exec/connection.h"

#include <algorithm>
#include <array>

#include "sshexec/base/saturating.h"
#include "sshexec/base/wait.h"
#include "sshexec/exec/dial.h"

namespace sshexec {
namespace {

// libssh's own default host key algorithms, in its order. Always set
// explicitly: left unset, libssh reads the user's and the system's
// known_hosts files to order them.
constexpr std::array<std::string_view, 8> defaultHostKeyAlgorithms = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
};

Error handshakeFailure(const std::string& hostID, const Error& err) {
  // A deadline that ran out, in the network or a wait (ETIMEDOUT) or in a
  // lock wait (ErrTimeout), is a time-out of the handshake.
  if (isTimeout(err)) {
    return errorf("sshexec: %w during handshake: %w", ErrTimeout, err);
  }
  return withMarker(errorf("sshexec: handshake %s: %w", hostID, err), ErrProtocolFailure);
}

}  // namespace

std::string hostKeyAlgorithmsPreferring(std::string_view recorded) {
  // Each key type a record can name, with the algorithms that show a key of
  // that type. RSA keys are recorded as "ssh-rsa" whatever signature the
  // exchange used.
  static constexpr std::pair<std::string_view, std::array<std::string_view, 2>> byKeyType[] = {
      {"ssh-ed25519", {"ssh-ed25519"}},
      {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}},
      {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
      {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
      {"sk-ssh-ed25519@openssh.com", {"sk-ssh-ed25519@openssh.com"}},
      {"sk-ecdsa-sha2-nistp256@openssh.com", {"sk-ecdsa-sha2-nistp256@openssh.com"}},
      {"ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256"}},
  };
  std::array<std::string_view, 2> first{};
  for (const auto& [keyType, algorithms] : byKeyType) {
    if (keyType == recorded) first = algorithms;
  }
  std::string list;
  const auto add = [&list](std::string_view name) {
    if (!list.empty()) list += ',';
    list += name;
  };
  for (std::string_view name : first) {
    if (!name.empty()) add(name);
  }
  for (std::string_view name : defaultHostKeyAlgorithms) {
    if (std::find(first.begin(), first.end(), name) == first.end()) add(name);
  }
  return list;
}

std::int64_t exitCodeForSignal(std::string_view signal) {
  static constexpr std::array<std::pair<std::string_view, int>, 11> numbers = {{
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8}, {"HUP", 1}, {"ILL", 4}, {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15},
  }};
  for (const auto& [name, number] : numbers) {
    if (name == signal) return 128 + number;
  }
  return 128;
}

std::int64_t exitCodeFor(const std::optional<std::uint32_t>& status, const std::optional<std::string>& signal) {
  if (status) return static_cast<std::int64_t>(*status);
  if (signal) return exitCodeForSignal(*signal);
  return -1;
}

ErrorOr<std::unique_ptr<SshClient>> connect(const Context& ctx, const std::string& hostID, const ClientConfig& cfg,
                                            Duration timeout, const AfterHandshake& afterHandshake) {
  auto dialed = dialTCP(ctx, hostID, deadlineAfter(MonoClock::now(), timeout));
  if (!dialed) {
    if (ctx.done()) return errorf("sshexec: %w during dial: %w", ErrTimeout, ctx.err());
    return withMarker(errorf("sshexec: dial %s: %w", hostID, dialed.error()), ErrDialFailed);
  }

  // The handshake deadline covers everything up to the return of the
  // after-authentication step.
  const Deadline handshakeDeadline = deadlineAfter(MonoClock::now(), timeout);

  // An ending context breaks the handshake: every step below waits with
  // it (the socket's waits, the agent proxy's, the known_hosts locks'), and
  // libssh never blocks on the socket past the first key exchange packet
  // (see ssh_client.cpp), so nothing needs the socket shut down under it.

  // Session set-up, key exchange, host key check, authentication. The
  // recorded key's type is asked for first, so that a server that holds
  // several host keys shows the one on record. On every way out below, the
  // client's destructor ends the connection.
  auto client = std::make_unique<SshClient>(hostID, dialed->remote, cfg.hostKeyCallback);
  Error handshakeErr;
  std::string hostKeyAlgorithms = hostKeyAlgorithmsPreferring({});
  if (cfg.recordedKeyType) {
    auto recorded = cfg.recordedKeyType(handshakeDeadline);
    if (recorded) {
      hostKeyAlgorithms = hostKeyAlgorithmsPreferring(*recorded);
    } else {
      handshakeErr = recorded.error();
    }
  }
  if (!handshakeErr) handshakeErr = client->setUp(std::move(dialed->fd), dialed->host, cfg.user, hostKeyAlgorithms);
  if (!handshakeErr) handshakeErr = client->handshake(handshakeDeadline, ctx);
  if (!handshakeErr) handshakeErr = client->authenticate(cfg.signer, handshakeDeadline, ctx);

  // A context that ended wins over the handshake's own result.
  if (ctx.done()) return errorf("sshexec: %w during handshake: %w", ErrTimeout, ctx.err());
  if (handshakeErr) return handshakeFailure(hostID, handshakeErr);

  // The after-authentication step, still under the handshake deadline.
  if (afterHandshake) {
    if (Error err = afterHandshake(handshakeDeadline)) {
      return errorf("sshexec: commit authenticated host key: %w", err);
    }
  }
  return client;
}

Error runCommand(const Context& ctx, SshClient& client, std::string_view cmd, Duration timeout,
                 CommandCapture& capture, RunOutput& output) {
  // Opening the session gets a bound of its own: a server that never
  // answers the channel open must not hold the helper forever.
  if (Error err = client.openSession(deadlineAfter(MonoClock::now(), timeout), ctx)) {
    return errorf("sshexec: open session: %w", ctx.done() ? ctx.err() : err);
  }
  client.setWriters(&capture.stdoutWriter(), &capture.stderrWriter());

  // The command timer starts with the exec request.
  const Deadline timer = deadlineAfter(MonoClock::now(), timeout);
  const CommandOutcome ran = client.execute(std::string(cmd), timer, ctx);
  switch (ran.end) {
    case CommandEnd::unwatched:
      return errorf("sshexec: run: %w", ran.err);
    case CommandEnd::canceled:
      return errorf("sshexec: %w: %w", ErrTimeout, ctx.err());
    case CommandEnd::timedOut:
      return ErrTimeout;
    case CommandEnd::complete:
    case CommandEnd::failed:
      break;
  }

  // Closed before the capture is read: with the channel's callbacks gone,
  // nothing can add to the capture any more, so what is handed out is final.
  client.close();
  if (Error captureErr = capture.err()) return errorf("sshexec: capture output: %w", captureErr);
  if (ran.end == CommandEnd::failed) return errorf("sshexec: run: %w", ran.err);
  output.Stdout = capture.takeStdout();
  output.Stderr = capture.takeStderr();
  output.ExitCode = exitCodeFor(client.exitStatus(), client.exitSignal());
  output.BytesOut = saturatingAddInt(capture.stdoutWriter().n(), capture.stderrWriter().n());
  output.Truncated = capture.truncated();
  return Error();
}

Error run(const Context& ctx, const std::string& hostID, const ClientConfig& cfg, std::string_view cmd,
          Duration timeout, const std::shared_ptr<cast>& rec, const AfterHandshake& afterHandshake, RunOutput& output) {
  // One budget, two writers, capture buffers. Declared before the client,
  // so destroyed after it: the client keeps the writers' addresses and is
  // never left holding them once they are gone.
  CommandCapture capture(rec, maxCapturedOutputBytes);
  auto client = connect(ctx, hostID, cfg, timeout, afterHandshake);
  if (!client) return client.error();
  return runCommand(ctx, **client, cmd, timeout, capture, output);
}

}  // namespace sshexec
