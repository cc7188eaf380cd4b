// The agent-backed signer: takes over an inherited descriptor of an SSH
// agent socket, lists the agent's keys under one deadline, picks the chosen
// key or insists on exactly one, and signs through it. Our own agent-protocol
// client; libssh only ever talks to a proxy that offers that one key and
// bounds every wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/unique_fd.h"
#include "sshexec/keys/signer.h"

namespace sshexec {

// Markers (see withMarker) of the agent's failures. ErrAgentUnusable: the
// agent could not be used at all; the exec branch attaches it to every
// failure of agentSignerWithTimeout, and the signer to a failure of the
// agent while it signs. ErrAgentKeyCount: no key was chosen and the agent
// does not hold exactly one. ErrAgentKeyNotFound: the agent does not hold
// the chosen key.
inline const Error ErrAgentUnusable = Error::make("agent unusable");
inline const Error ErrAgentKeyCount = Error::make("agent key count");
inline const Error ErrAgentKeyNotFound = Error::make("agent key not found");

struct AgentLink;  // the shared state behind a connection and its signer

// An open connection to an SSH agent over a descriptor of our own, with the
// deadline that bounds every exchange on it, and the proxy through which the
// SSH library signs. Move-only; closing it (explicitly or by destruction)
// stops the proxy, joins its thread and closes the descriptor. A signer made
// from this connection fails once the connection is closed.
// Thread-safety: all members may be called from any thread. In this helper
// the exec branch owns it and closes it after the response; the signer runs
// on the thread that runs Exec, and the proxy on a thread of its own that
// lives only while one authentication is under way.
class AgentConn {
 public:
  AgentConn() = default;
  explicit AgentConn(std::shared_ptr<AgentLink> link) noexcept;
  AgentConn(AgentConn&&) noexcept = default;
  AgentConn& operator=(AgentConn&& other) noexcept;
  AgentConn(const AgentConn&) = delete;
  AgentConn& operator=(const AgentConn&) = delete;
  ~AgentConn();

  // True while the connection is open.
  explicit operator bool() const noexcept;

  // The deadline armed when the connection was made; it is never moved.
  Deadline deadline() const noexcept;

  // The descriptor of the connection (-1 when closed); for inspection only.
  int fd() const noexcept;

  // Starts the proxy and returns the descriptor to hand to the SSH library
  // (ssh_set_agent_socket; the caller owns it until then). The proxy answers
  // an identity listing with exactly the one key, forwards one signing
  // request for that key to the agent and refuses everything else. Every
  // wait is bounded by the earlier of the connection's deadline and `limit`,
  // and ends when `ctx` ends; when a bound is hit the proxy shuts its end
  // down, so the library's blocking reads end too. One proxy at a time.
  ErrorOr<UniqueFd> startProxy(Deadline limit, const Context& ctx = Context::background());

  // Stops the proxy (if one runs), joins its thread and returns the first
  // failure it met while serving: the agent's refusal, a malformed message,
  // a time-out (ETIMEDOUT). None when it served cleanly or none ran.
  Error stopProxy();

  // Stops the proxy and closes the descriptor. Reports the close failure;
  // closing a connection that is not open fails with "already closed".
  Error close();

 private:
  std::shared_ptr<AgentLink> link_;
};

// What agentSignerWithTimeout makes: a signer and the connection it signs
// through. `auto& [signer, conn] = *made;`
struct AgentSigner {
  Signer signer;
  AgentConn conn;
};

// Takes over descriptor `fd` (inherited from the host application, named
// "kx-agent" in system errors), checks that it is a Unix-domain socket,
// arms the deadline now + `timeout` (defaultTimeout when zero or less), lists
// the agent's keys and returns a signer for one of them together with the
// connection, which owns a duplicate of the descriptor and must stay open
// while the signer is used. The key is the one whose fingerprint (see
// codec/fingerprint.h) is `keyFingerprint`, else, when that is empty, the
// agent's only key; otherwise "kx-ssh: agent holds no key with fingerprint
// %s (it holds %d)" (ErrAgentKeyNotFound) or "kx-ssh: agent must hold
// exactly one key, got %d" (ErrAgentKeyCount). `fd` itself is closed before
// this returns, whatever the outcome, unless it is 0 or less or not a
// descriptor number at all. On failure no descriptor that this opened or
// took over is left open.
//
// The SSH library writes to the proxy without MSG_NOSIGNAL: where the system
// has no SO_NOSIGPIPE, the process must ignore SIGPIPE (main does).
//
// The second form also stops the key listing when `ctx` ends, with
// "kx-ssh: agent offered no signer: %w" and the context's error. (The
// signing during authentication is stopped by the context the caller hands
// the signer.)
ErrorOr<AgentSigner> agentSignerWithTimeout(std::int64_t fd, Duration timeout,
                                            std::string_view keyFingerprint = {});
ErrorOr<AgentSigner> agentSignerWithTimeout(std::int64_t fd, Duration timeout, std::string_view keyFingerprint,
                                            const Context& ctx);

// Closes `c` on a failure path and returns the error to report: `primary`,
// joined with "kx-ssh: close agent socket: %w" when closing failed too.
Error closeAgentOnError(AgentConn& c, Error primary);

}  // namespace sshexec
