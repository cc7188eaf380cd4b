// The agent-backed signer: our own client of the SSH agent protocol over the
// inherited socket for the listing, and the connection that starts and stops
// the proxy libssh signs through (see agent_proxy.cpp for why a proxy).
//
// The inherited socket is shared with the host application (same open file
// description), so we never change its flags; the exchanges on it go through
// the protocol's deadline-bounded transfers.
#include "sshexec/keys/agent.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include "sshexec/codec/fingerprint.h"
#include "sshexec/keys/agent_protocol.h"
#include "sshexec/keys/agent_proxy.h"

namespace sshexec {
namespace {

ErrorOr<AgentListing> listIdentities(int fd, Delivery delivery, Deadline deadline, const Context& ctx) {
  const ExchangeBounds bounds{deadline, -1, ctx};
  if (Error err = sendAgentMessage(fd, agentIdentitiesRequest(), bounds)) {
    return errorf("send agent request: %w", err);
  }
  auto reply = readAgentMessage(fd, delivery, maxAgentReplyBytes, bounds);
  if (!reply) return errorf("read agent reply: %w", reply.error());
  return parseAgentIdentities(*reply);
}

// The key to sign with: the one whose fingerprint is `chosen`, else, when
// none is chosen, the agent's only key.
ErrorOr<AgentIdentity*> selectKey(AgentListing& listing, std::string_view chosen) {
  const auto count = static_cast<unsigned long long>(listing.keys.size());
  if (chosen.empty()) {
    if (count != 1) {
      return withMarker(errorf("kx-ssh: agent must hold exactly one key, got %d", count), ErrAgentKeyCount);
    }
    return &listing.keys.front();
  }
  for (AgentIdentity& key : listing.keys) {
    auto fingerprint = keyFingerprint(key.blob);
    if (!fingerprint) return errorf("kx-ssh: agent offered no signer: %w", fingerprint.error());
    if (*fingerprint == chosen) return &key;
  }
  return withMarker(errorf("kx-ssh: agent holds no key with fingerprint %s (it holds %d)", chosen, count),
                    ErrAgentKeyNotFound);
}

}  // namespace

// Shared by the connection and the signer. `agent`, `proxy` and `outOfStep`
// are guarded by `mu`; `delivery`, `deadline` and `key` are set before the
// link is shared and never change afterwards. A running proxy borrows the
// agent descriptor and the key; it is stopped (its thread joined) before
// either is released.
struct AgentLink {
  AgentLink(UniqueFd fd, Delivery how) : agent(std::move(fd)), delivery(how) {}
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;
  ~AgentLink() {
    const std::lock_guard<std::mutex> lock(mu);
    (void)stopLocked();
  }

  ErrorOr<UniqueFd> startProxy(Deadline limit, const Context& ctx) {
    const std::lock_guard<std::mutex> lock(mu);
    if (!agent.valid()) return Error::make("agent proxy: agent connection is closed");
    if (proxy) return Error::make("agent proxy: already running");
    if (outOfStep) return Error::make("agent proxy: an earlier request to the agent broke off");
    auto end = proxy.emplace(agent.get(), delivery, key, std::min(deadline, limit), ctx).start();
    if (!end) {
      proxy.reset();
      return errorf("agent proxy: %w", end.error());
    }
    return end;
  }

  // Stops the running proxy, if any, and returns its outcome. Once an
  // exchange with the agent broke off, no later proxy may start: a reply
  // still owed would answer its request.
  Error stopLocked() {
    if (!proxy) return Error();
    const Error err = proxy->stop();
    if (proxy->brokeOff()) outOfStep = true;
    proxy.reset();
    return err;
  }

  std::mutex mu;
  UniqueFd agent;
  const Delivery delivery;
  Deadline deadline{};
  AgentKey key;
  std::optional<AgentProxy> proxy;
  bool outOfStep = false;
};

namespace {

// Signs through the agent: hands libssh a fresh proxy end and lets it run
// its agent authentication, which can only ever see our one key.
class AgentBackend final : public SignerBackend {
 public:
  explicit AgentBackend(std::shared_ptr<AgentLink> link) : link_(std::move(link)) {}

  ssh_key publicKey() const noexcept override { return link_->key.pub.get(); }

  Error authenticate(ssh_session session, Deadline deadline, const Context& ctx) const override {
    auto end = link_->startProxy(deadline, ctx);
    if (!end) return errorf("unable to authenticate: %w", end.error());
    if (ssh_set_agent_socket(session, end->get()) != SSH_OK) {
      const char* text = ssh_get_error(session);
      (void)stopProxy();
      return errorf("unable to authenticate: %w",
                    Error::make(text && *text ? text : "cannot hand the agent socket over"));
    }
    (void)end->release();  // transferred: the session closes it when freed
    const Error authErr = driveAuthentication(session, deadline, ctx, [&] {
      return ssh_userauth_agent(session, nullptr);
    });
    const Error proxyErr = stopProxy();
    // libssh reports a failed signature as a generic error; the proxy knows
    // what actually happened: the agent failed.
    if (authErr && proxyErr) return withMarker(errorf("unable to authenticate: %w", proxyErr), ErrAgentUnusable);
    return authErr;
  }

 private:
  Error stopProxy() const {
    const std::lock_guard<std::mutex> lock(link_->mu);
    return link_->stopLocked();
  }

  std::shared_ptr<AgentLink> link_;
};

// Our own socket, duplicated from the inherited descriptor.
struct OwnSocket {
  UniqueFd fd;
  int family = AF_UNSPEC;
  int type = 0;
};

// Makes our own connection from the inherited descriptor: a close-on-exec
// duplicate that must be a socket of a family we handle.
ErrorOr<OwnSocket> socketFromFile(const File& f) {
  const int dup = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errorf("dup %s: %w", f.name(), Error::fromErrno(errno));
  OwnSocket own;
  own.fd.reset(dup);
  int type = 0;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(dup, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0) {
    return errorf("getsockopt %s: %w", f.name(), Error::fromErrno(errno));
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(dup, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return errorf("getsockname %s: %w", f.name(), Error::fromErrno(errno));
  }
  switch (local.ss_family) {
    case AF_INET:
    case AF_INET6:
    case AF_UNIX:
      break;
    default:
      return Error::fromErrno(EPROTONOSUPPORT);
  }
  own.family = local.ss_family;
  own.type = type;
  return own;
}

}  // namespace

AgentConn::AgentConn(std::shared_ptr<AgentLink> link) noexcept : link_(std::move(link)) {}

AgentConn& AgentConn::operator=(AgentConn&& other) noexcept {
  if (this != &other) {
    if (link_) (void)close();
    link_ = std::move(other.link_);
  }
  return *this;
}

AgentConn::~AgentConn() {
  if (link_) (void)close();
}

AgentConn::operator bool() const noexcept {
  if (!link_) return false;
  const std::lock_guard<std::mutex> lock(link_->mu);
  return link_->agent.valid();
}

Deadline AgentConn::deadline() const noexcept { return link_ ? link_->deadline : Deadline{}; }

int AgentConn::fd() const noexcept {
  if (!link_) return -1;
  const std::lock_guard<std::mutex> lock(link_->mu);
  return link_->agent.get();
}

ErrorOr<UniqueFd> AgentConn::startProxy(Deadline limit, const Context& ctx) {
  if (!link_) return Error::make("agent proxy: agent connection is closed");
  return link_->startProxy(limit, ctx);
}

Error AgentConn::stopProxy() {
  if (!link_) return Error();
  const std::lock_guard<std::mutex> lock(link_->mu);
  return link_->stopLocked();
}

Error AgentConn::close() {
  if (!link_) return Error::make("agent connection already closed");
  const std::lock_guard<std::mutex> lock(link_->mu);
  (void)link_->stopLocked();
  if (!link_->agent.valid()) return Error::make("agent connection already closed");
  return link_->agent.close();
}

Error closeAgentOnError(AgentConn& c, Error primary) {
  if (Error err = c.close()) {
    return joinErrors({primary, errorf("kx-ssh: close agent socket: %w", err)});
  }
  return primary;
}

ErrorOr<AgentSigner> agentSignerWithTimeout(std::int64_t fd, Duration timeout, std::string_view keyFingerprint) {
  return agentSignerWithTimeout(fd, timeout, keyFingerprint, Context::background());
}

ErrorOr<AgentSigner> agentSignerWithTimeout(std::int64_t fd, Duration timeout, std::string_view keyFingerprint,
                                            const Context& ctx) {
  if (fd <= 0) return Error::make("kx-ssh: no agent fd");
  if (timeout <= Duration::zero()) timeout = defaultTimeout;
  if (fd > INT_MAX) return errorf("kx-ssh: bad agent fd %d", fd);

  // From here on the inherited descriptor is ours and is closed below,
  // whatever the checks find.
  File inherited(UniqueFd(static_cast<int>(fd)), "kx-agent");
  auto own = socketFromFile(inherited);
  const Error closeErr = inherited.close();
  if (!own) {
    return joinErrors({errorf("kx-ssh: agent fd is not a socket: %w", own.error()),
                       closeErr ? errorf("kx-ssh: close inherited agent fd: %w", closeErr) : Error()});
  }
  // No SO_NOSIGPIPE here where the system lacks MSG_NOSIGNAL: the option
  // belongs to the socket the host application shares with us, and the
  // process ignores SIGPIPE anyway.
  auto link = std::make_shared<AgentLink>(std::move(own->fd),
                                          own->type == SOCK_STREAM ? Delivery::stream : Delivery::records);
  AgentConn conn(link);
  // On every failure from here on, `conn` is closed before the error is
  // returned, so no descriptor is left open.
  if (closeErr) return closeAgentOnError(conn, errorf("kx-ssh: close inherited agent fd: %w", closeErr));
  if (own->family != AF_UNIX) {
    return closeAgentOnError(conn, Error::make("kx-ssh: agent fd is not a unix socket"));
  }

  // One deadline for everything said on this connection, never moved. It
  // is our own bookkeeping (every wait polls against it), so arming it
  // cannot fail.
  link->deadline = deadlineAfter(MonoClock::now(), timeout);

  auto listing = listIdentities(link->agent.get(), link->delivery, link->deadline, ctx);
  if (!listing) {
    // A listing the context broke off reports the context's end, not the
    // wait's ECANCELED.
    const Error why = ctx.done() ? ctx.err() : listing.error();
    return closeAgentOnError(conn, errorf("kx-ssh: agent offered no signer: %w", why));
  }
  auto chosen = selectKey(*listing, keyFingerprint);
  if (!chosen) return closeAgentOnError(conn, chosen.error());
  auto key = parseAgentKey(std::move((*chosen)->blob), std::move((*chosen)->comment));
  if (!key) return closeAgentOnError(conn, errorf("kx-ssh: agent offered no signer: %w", key.error()));
  link->key = std::move(*key);

  return AgentSigner{Signer(std::make_shared<const AgentBackend>(std::move(link))), std::move(conn)};
}

}  // namespace sshexec
