// The network half of one exec call, in two steps. connect: dial, SSH
// handshake with host key checks (first key exchange and every re-key),
// authentication and the after-authentication step, giving an owned client.
// runCommand: one session, one command under a time limit, and its output
// and its end (as an exit code) put into the call's Result (its RunOutput
// part). run does both.
// One libssh session driven non-blocking from the calling thread; every wait
// polls the socket, the context's descriptor and a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/exec/result.h"
#include "sshexec/exec/ssh_client.h"
#include "sshexec/keys/signer.h"
#include "sshexec/output/capture.h"
#include "sshexec/output/recording.h"

namespace sshexec {

// Marks (see withMarker) a failed dial: name resolution or the TCP
// connection. A refused address or a dial that ran out of time stays
// recognisable inside; an ended context carries no marker. connect marks
// a failed handshake with ErrProtocolFailure (ssh_client.h).
inline const Error ErrDialFailed = Error::make("dial failed");

// The algorithm name of the host key recorded for the host ("ssh-ed25519",
// "ssh-rsa", ...), or an empty text when none is; called once before the
// key exchange, bounded by `deadline`. An error stops the handshake.
using RecordedKeyType = std::function<ErrorOr<std::string>(Deadline deadline)>;

// The SSH client configuration of one call.
struct ClientConfig {
  std::string user;                 // login name, sent as it is
  Signer signer;                    // the one key offered
  HostKeyCallback hostKeyCallback;  // required
  RecordedKeyType recordedKeyType;  // may be empty: the library's order
};

// The host key algorithms the client offers, most wanted first: the ones
// that can show a key of the recorded type (`recorded`, an algorithm name
// as in a known-hosts record; "ssh-rsa" asks for rsa-sha2-512 and
// rsa-sha2-256), then the rest of the usual list. A server that also holds
// a key of another type then proves the recorded one; one without it still
// gets a key exchange, and its key is judged as any other. An empty or
// unknown `recorded` leaves the usual list as it is.
std::string hostKeyAlgorithmsPreferring(std::string_view recorded);

// The after-authentication step: called once the handshake and the
// authentication succeeded, before any session is opened, with the
// handshake deadline that still bounds it.
using AfterHandshake = std::function<Error(Deadline deadline)>;

// The first step: dials `hostID` ("host:port", "[v6]:port"), makes the
// SSH handshake (the recorded key's type asked for first, the host key
// checked by cfg.hostKeyCallback), authenticates with cfg.signer and calls
// `afterHandshake` (may be empty). `timeout` (> 0) bounds the dial, and the
// handshake with the after-authentication step, each separately. An ending
// `ctx` breaks any of it. Gives the authenticated client, which keeps a copy
// of cfg.hostKeyCallback for every later key exchange; destroying it closes
// the connection. Errors: as run's, for these steps.
ErrorOr<std::unique_ptr<SshClient>> connect(const Context& ctx, const std::string& hostID, const ClientConfig& cfg,
                                            Duration timeout, const AfterHandshake& afterHandshake);

// The second step: opens one session on `client` (from connect) and runs
// `cmd` in it, with no standard input, no pseudo-terminal and no
// environment. `timeout` (> 0) bounds the opening of the session and the
// command, each separately. Both output streams go to `capture`, whose
// writers the client keeps the addresses of: `capture` must outlive
// `client`. The client is closed when this returns, except after a failure
// to open the session or to set up the wait. Only a good run fills
// `output`; after a failure it is as it was, and what arrived before the
// failure stays in `capture`. Errors: as run's, for these steps.
[[nodiscard]] Error runCommand(const Context& ctx, SshClient& client, std::string_view cmd, Duration timeout,
                               CommandCapture& capture, RunOutput& output);

// Runs `cmd` on the host `hostID`: connect, then runCommand, which fills
// `output` on success (output collected before a failure is never handed
// out). `timeout` (> 0) bounds the dial, the
// handshake with the after-authentication step, the opening of the session
// and the command, each separately. `rec` (may be none) receives both output
// streams as "o" events. `afterHandshake` may be empty. Errors: see the
// error texts of the exec operation; all begin with "sshexec: ", every
// time-out carries ErrTimeout (the command's time-out is ErrTimeout itself).
// Nothing of the connection outlives the call.
[[nodiscard]] Error run(const Context& ctx, const std::string& hostID, const ClientConfig& cfg, std::string_view cmd,
                        Duration timeout, const std::shared_ptr<cast>& rec, const AfterHandshake& afterHandshake,
                        RunOutput& output);

// The exit code of a command that the server reported only as ended by
// `signal` (its name without "SIG"): 128 plus the signal's number for ABRT,
// ALRM, FPE, HUP, ILL, INT, KILL, PIPE, QUIT, SEGV and TERM, else 128.
std::int64_t exitCodeForSignal(std::string_view signal);

// The exit code of the command's end: the exit status when the server sent
// one (as an unsigned 32-bit value), else the signal's code, else -1.
std::int64_t exitCodeFor(const std::optional<std::uint32_t>& status, const std::optional<std::string>& signal);

}  // namespace sshexec
