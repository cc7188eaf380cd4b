// The kinds of failure a host application can tell apart: the one table of
// their names (the response member errorKind) and meanings, and the
// classifier that finds an error's kind from its causes, never its text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "sshexec/base/errors.h"

namespace sshexec {

// Marks (see withMarker) a request the helper refuses as such: a body that
// is no request of the right shape, an operation it does not know, a member
// value of the wrong form.
inline const Error ErrBadRequest = Error::make("bad request");

// One enumerator per row of errorKinds, in its order; none for success.
enum class ErrorKind : std::size_t {
  badRequest,
  keyMissing,
  keyInvalid,
  keyPassphraseRequired,
  keyPassphraseWrong,
  keyNotEncrypted,
  agentUnusable,
  agentKeyCount,
  agentKeyNotFound,
  unreachable,
  timeout,
  canceled,
  hostKeyUnknown,
  hostKeyMismatch,
  authRefused,
  protocol,
  connectionLost,
  execRefused,
  recordingFailed,
  knownHostsFailed,
  internal,
  none,
};

struct ErrorKindRow {
  ErrorKind kind;
  std::string_view name;     // as the response writes it; fixed by the protocol
  std::string_view meaning;  // when the helper answers with it
};

// Every kind, in the order the README lists them. The names are a contract:
// a kind may be added, never renamed or removed, and a host must expect
// names it does not know.
inline constexpr std::array<ErrorKindRow, 21> errorKinds = {{
    {ErrorKind::badRequest, "bad_request", "the body is not a request of the right shape, or `op` names no operation"},
    {ErrorKind::keyMissing, "key_missing", "no private key and no agent"},
    {ErrorKind::keyInvalid, "key_invalid", "the key cannot be read as a private key"},
    {ErrorKind::keyPassphraseRequired, "key_passphrase_required",
     "the key is encrypted and no passphrase was given (in `exec` too)"},
    {ErrorKind::keyPassphraseWrong, "key_passphrase_wrong", "the passphrase does not decrypt the key"},
    {ErrorKind::keyNotEncrypted, "key_not_encrypted", "`normalize_key` was given a passphrase for a plain key"},
    {ErrorKind::agentUnusable, "agent_unusable",
     "the agent descriptor is missing, not a Unix socket, or the agent does not answer"},
    {ErrorKind::agentKeyCount, "agent_key_count", "the agent does not hold exactly one key, and no key was chosen"},
    {ErrorKind::agentKeyNotFound, "agent_key_not_found", "the chosen key (`agentKeyFp`) is not in the agent"},
    {ErrorKind::unreachable, "unreachable", "name resolution or the TCP connection failed"},
    {ErrorKind::timeout, "timeout", "a phase's time limit ran out"},
    {ErrorKind::canceled, "canceled", "the helper was told to stop"},
    {ErrorKind::hostKeyUnknown, "host_key_unknown", "policy `strict` and no record"},
    {ErrorKind::hostKeyMismatch, "host_key_mismatch", "the server's key differs from the record"},
    {ErrorKind::authRefused, "auth_refused", "the server refused the key"},
    {ErrorKind::protocol, "protocol",
     "another failure of the key exchange or the SSH protocol, including no algorithm in common"},
    {ErrorKind::connectionLost, "connection_lost", "the connection ended before the run was complete"},
    {ErrorKind::execRefused, "exec_refused", "the server did not start the command"},
    {ErrorKind::recordingFailed, "recording_failed", "a requested recording could not be written"},
    {ErrorKind::knownHostsFailed, "known_hosts_failed", "the known-hosts file could not be read, locked or written"},
    {ErrorKind::internal, "internal", "anything else"},
}};

// The kind of `err`: none for success, internal when no cause says more.
ErrorKind errorKindOf(const Error& err) noexcept;

// The kind's name as the response writes it; empty for none.
std::string_view errorKindName(ErrorKind kind) noexcept;

}  // namespace sshexec
