// The network half of one exec call: dial, SSH handshake with host key
// checks (first key exchange and every re-key), authentication, the
// after-authentication step, one session, one command under a time limit,
// and the command's end turned into an exit code. One libssh session driven
// non-blocking from the calling thread; every wait polls the socket, the
// context's descriptor and a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/trust/hostkey.h"
#include "sshexec/output/capture.h"
#include "sshexec/output/recording.h"
#include "sshexec/keys/signer.h"
#include "sshexec/base/timeouts.h"

namespace sshexec {

// The receive window the client grants the server for a command's output,
// and how much of it may be used before it is topped up again. Every byte is
// taken as it arrives (the capture keeps at most the output budget, the rest
// is only counted), so a window costs no memory; it only decides how much
// the server may send per round trip, which sets the pace over a long link.
inline constexpr std::uint32_t receiveWindowBytes = 32 * 1024 * 1024;
inline constexpr std::uint32_t windowTopUpBytes = 4 * 1024 * 1024;

// The host key check the SSH layer runs on every key exchange: (host
// identity, the peer's address, the presented key, the deadline that bounds
// any wait inside it). Success accepts the key; an error refuses it.
using HostKeyCallback =
    std::function<Error(std::string_view hostname, std::string_view remoteAddr, const HostKey& key, Deadline deadline)>;

// The algorithm name of the host key recorded for the host ("ssh-ed25519",
// "ssh-rsa", ...), or an empty text when none is; called once before the
// key exchange, bounded by `deadline`. An error stops the handshake.
using RecordedKeyType = std::function<ErrorOr<std::string>(Deadline deadline)>;

// The SSH client configuration of one call.
struct clientConfig {
  std::string user;                 // login name, sent as it is
  Signer signer;                    // the one key offered
  HostKeyCallback hostKeyCallback;  // required
  RecordedKeyType recordedKeyType;  // may be empty: the library's order
  Duration timeout{0};              // connect time limit
};

// The host key algorithms the client offers, most wanted first: the ones
// that can show a key of the recorded type (`recorded`, an algorithm name
// as in a known-hosts record; "ssh-rsa" asks for rsa-sha2-512 and
// rsa-sha2-256), then the rest of the usual list. A server that also holds
// a key of another type then proves the recorded one; one without it still
// gets a key exchange, and its key is judged as any other. An empty or
// unknown `recorded` leaves the usual list as it is.
std::string hostKeyAlgorithmsPreferring(std::string_view recorded);

// What run collected; read by the caller only after run returned.
struct runResult {
  std::string stdoutBytes;     // captured standard output
  std::string stderrBytes;     // captured standard error
  std::int64_t rawStdout = 0;  // every byte received on standard output
  std::int64_t rawStderr = 0;  // every byte received on standard error
  bool truncated = false;      // the budget dropped output
  std::int64_t exit = 0;       // the exit code (exitCodeFor)
};

// run's answer: a result on success, on a capture error and on an unexpected
// end of the command (each with the error); otherwise no result.
struct [[nodiscard]] RunOutcome {
  std::optional<runResult> result;
  Error err;
};

// The after-authentication step: called once the handshake and the
// authentication succeeded, before any session is opened, with the
// handshake deadline that still bounds it.
using AfterHandshake = std::function<Error(Deadline deadline)>;

// Runs `cmd` on the host `hostID` ("host:port", "[v6]:port"). `timeout` (>
// 0) bounds the dial, the handshake with the after-authentication step, the
// opening of the session and the command, each separately. `rec` (may be
// none) receives both output streams as "o" events. `afterHandshake` may be
// empty. Errors: see the error texts of the exec operation; all begin with
// "sshexec: ", every time-out carries ErrTimeout (the command's time-out is
// ErrTimeout itself). Nothing of the connection outlives the call.
RunOutcome run(const Context& ctx, const std::string& hostID, const clientConfig& cfg, std::string_view cmd,
               Duration timeout, const std::shared_ptr<cast>& rec, const AfterHandshake& afterHandshake);

// The exit code of a command that the server reported only as ended by
// `signal` (its name without "SIG"): 128 plus the signal's number for ABRT,
// ALRM, FPE, HUP, ILL, INT, KILL, PIPE, QUIT, SEGV and TERM, else 128.
std::int64_t exitCodeForSignal(std::string_view signal);

// The exit code of the command's end: the exit status when the server sent
// one (as an unsigned 32-bit value), else the signal's code, else -1.
std::int64_t exitCodeFor(const std::optional<std::uint32_t>& status, const std::optional<std::string>& signal);

}  // namespace sshexec
