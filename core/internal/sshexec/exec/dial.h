// Dialling a TCP connection to a host identity ("host:port", "[v6]:port")
// under one deadline and a cancellation context: the address is split and
// checked, the name resolved without letting a stuck resolver outlive the
// deadline, and every resolved address tried in turn with a non-blocking,
// close-on-exec connect.
#pragma once

#include <string>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/unique_fd.h"

namespace sshexec {

// Marks (see withMarker) dialTCP's refusal of the address before any lookup.
inline const Error ErrBadAddress = Error::make("bad address");

// A connected socket (non-blocking, close-on-exec) and the peer it reached.
struct Dialed {
  UniqueFd fd;
  std::string remote;  // the peer's numeric address and port, "[v6]:port" form
  std::string host;    // the peer's numeric address alone, "[v6]" bracketed
};

// The parts of "host:port" or "[host]:port". The host may be empty; the
// port is whatever text follows the last colon.
struct HostPort {
  std::string host;
  std::string port;
};
ErrorOr<HostPort> splitHostPort(std::string_view address);

// Connects to `address` before `deadline`, abandoning the attempt when `ctx`
// ends. Refused without any lookup (ErrBadAddress): a malformed address, an
// empty host, a host holding a NUL byte, a port that is not a decimal number
// from 1 to 65535. A numeric address is used as it is; a name is resolved on a
// detached thread whose answer is dropped if it comes after the deadline.
// Each address gets a share of the remaining time (at least 2 s while that
// much is left); the error is the first address's failure. A connect that
// runs out of time fails with ErrWaitTimedOut (ETIMEDOUT) in its cause chain,
// never with ErrTimeout: the caller decides what a time-out of the dial
// means. An ended context fails it with the context's error.
ErrorOr<Dialed> dialTCP(const Context& ctx, std::string_view address, Deadline deadline);

}  // namespace sshexec
