// The classifier. Every failure point that a host must tell apart attaches
// a distinguished error (a marker, see withMarker) or is one (ErrTimeout,
// ErrCanceled, ...); the classifier only asks errorIs and errorIsErrno,
// which walk every wrapped cause and joined member. One error can carry
// several of them (a handshake failure wraps the refused host key; a
// time-out joined with a recording that could not be finalised), so the
// rules are tried in a fixed order and the first that holds wins.
#include "sshexec/helper/error_kind.h"

#include <cerrno>

#include "sshexec/base/context.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/wait.h"
#include "sshexec/exec/connection.h"
#include "sshexec/exec/dial.h"
#include "sshexec/exec/ssh_client.h"
#include "sshexec/exec/sshexec.h"
#include "sshexec/keys/agent.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/keys/signer.h"
#include "sshexec/output/recording.h"
#include "sshexec/trust/knownhosts.h"

namespace sshexec {
namespace {

consteval bool rowsInEnumOrder() {
  for (std::size_t i = 0; i < errorKinds.size(); ++i) {
    if (static_cast<std::size_t>(errorKinds[i].kind) != i) return false;
  }
  return errorKinds.size() == static_cast<std::size_t>(ErrorKind::none);
}
static_assert(rowsInEnumOrder(), "errorKinds holds every kind once, in the enumerators' order");

bool is(const Error& err, const Error& marker) noexcept { return errorIs(err, marker); }

}  // namespace

ErrorKind errorKindOf(const Error& err) noexcept {
  if (!err) return ErrorKind::none;
  // An ended context wins over everything it caused: the time-out it is
  // reported as ("%w during handshake: %w" wraps ErrTimeout beside it), a
  // recording cut short, a lost connection. A wait that the context ended
  // reports the context's own error: ErrCanceled, or the reason given to
  // cancel(), such as ECANCELED.
  if (is(err, ErrCanceled) || errorIsErrno(err, ECANCELED)) return ErrorKind::canceled;
  // Refused before any work: nothing else can have happened yet.
  if (is(err, ErrBadRequest) || is(err, ErrInvalidArgument) || is(err, ErrBadAddress)) return ErrorKind::badRequest;
  if (is(err, ErrNoKey)) return ErrorKind::keyMissing;
  // The key's own failures, the most precise first. Where a key is read,
  // every failure is marked ErrKeyInvalid, which is what remains when
  // nothing more precise is known.
  if (is(err, ErrPassphraseMissing) || is(err, ErrKeyPassphraseRequired)) return ErrorKind::keyPassphraseRequired;
  if (is(err, ErrKeyNotEncrypted)) return ErrorKind::keyNotEncrypted;
  if (is(err, ErrIncorrectPassphrase)) return ErrorKind::keyPassphraseWrong;
  if (is(err, ErrKeyInvalid)) return ErrorKind::keyInvalid;
  // The agent's: the count and the chosen key also carry ErrAgentUnusable
  // (every failure of the agent signer does). An agent that does not answer
  // the listing in time is unusable, not a time-out of a phase.
  if (is(err, ErrAgentKeyNotFound)) return ErrorKind::agentKeyNotFound;
  if (is(err, ErrAgentKeyCount)) return ErrorKind::agentKeyCount;
  if (is(err, ErrAgentUnusable)) return ErrorKind::agentUnusable;
  // Host key verdicts come wrapped in the handshake's failure, or in a
  // re-key's inside a lost run.
  if (is(err, ErrHostKeyMismatch)) return ErrorKind::hostKeyMismatch;
  if (is(err, ErrHostKeyUnknown)) return ErrorKind::hostKeyUnknown;
  // Every phase's time limit: the command's and the session open's
  // (ErrTimeout), the handshake's and a lock wait's (ErrTimeout among the
  // causes), the dial's (ETIMEDOUT). Before the store's failures, which a
  // lock wait that ran out also is, and before the dial's.
  if (isTimeout(err)) return ErrorKind::timeout;
  if (is(err, ErrKnownHostsFailed)) return ErrorKind::knownHostsFailed;
  if (is(err, ErrAuthRefused)) return ErrorKind::authRefused;
  if (is(err, ErrExecRefused)) return ErrorKind::execRefused;
  // Connection lost: also a server that stopped reading, for which the run
  // was ended before it was complete.
  if (is(err, ErrConnectionLost) || is(err, ErrServerStoppedReading)) return ErrorKind::connectionLost;
  if (is(err, ErrDialFailed)) return ErrorKind::unreachable;
  // After the run's own failures: a recording that could not be finalised
  // is joined behind them.
  if (is(err, ErrRecordingFailed)) return ErrorKind::recordingFailed;
  // The handshake or a later key exchange failed and nothing above says
  // why: the key exchange or the protocol.
  if (is(err, ErrProtocolFailure)) return ErrorKind::protocol;
  return ErrorKind::internal;
}

std::string_view errorKindName(ErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < errorKinds.size() ? errorKinds[i].name : std::string_view();
}

}  // namespace sshexec
