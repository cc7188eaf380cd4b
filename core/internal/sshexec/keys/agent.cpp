// Agent-backed signing: our own client of the SSH agent protocol over the
// inherited socket, and the proxy thread that libssh signs through.
//
// Why a proxy: libssh offers every key an agent lists, cannot list keys over
// a descriptor it is given, and waits on the agent without any time limit.
// So libssh talks to one end of a socketpair; the proxy on the other end
// answers the listing with exactly our one key, forwards one signing request
// for it to the real agent, and shuts the pair down when the deadline passes,
// which also ends libssh's blocking wait.
//
// The inherited socket is shared with the host application (same open file
// description), so we never change its flags: every wait is a poll(2) with
// the time left and every transfer uses MSG_DONTWAIT.
#include "sshexec/keys/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "sshexec/codec/base64.h"
#include "sshexec/base/sshlib.h"
#include "sshexec/base/text.h"
#include "sshexec/codec/wire.h"
#include "sshexec/base/wait.h"

namespace sshexec {
namespace {

// Message numbers of the SSH agent protocol.
constexpr unsigned char agentFailure = 5;
constexpr unsigned char agentcRequestIdentities = 11;
constexpr unsigned char agentIdentitiesAnswer = 12;
constexpr unsigned char agentcSignRequest = 13;
constexpr unsigned char agentSignResponse = 14;

#ifdef MSG_NOSIGNAL
constexpr int noSigPipe = MSG_NOSIGNAL;
#else
constexpr int noSigPipe = 0;  // the process ignores SIGPIPE (see main)
#endif

// Ends of a wait that are not failures of the peer.
const Error errEndOfStream = Error::make("connection closed");
const Error errStopped = Error::make("stopped");

Error timedOut() { return Error::fromErrno(ETIMEDOUT); }

// --- wire encoding ---------------------------------------------------------

std::string framed(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  putString(out, payload);
  return out;
}

std::string failureMessage() { return std::string(1, static_cast<char>(agentFailure)); }

// --- bounded socket I/O ----------------------------------------------------

// Waits until `fd` is ready for `events`. Fails with ETIMEDOUT once the
// deadline has passed (also when the socket is ready by then: a reply after
// the deadline is a time-out), with errStopped when `wakeFd` becomes readable
// (our own stop) and with ECANCELED when `cancelFd` does (the caller's).
Error waitExchange(int fd, short events, Deadline deadline, int wakeFd, int cancelFd) {
  auto waited = sshexec::waitReady(fd, events, deadline, cancelFd, wakeFd);
  if (!waited) return waited.error();
  switch (waited->end) {
    case WaitEnd::ready:
      return Error();
    case WaitEnd::timedOut:
      return timedOut();
    case WaitEnd::stopped:
      return errStopped;
    case WaitEnd::canceled:
      return Error::fromErrno(ECANCELED);
  }
  return Error::make("unknown wait outcome");
}

Error sendAll(int fd, std::string_view data, Deadline deadline, int wakeFd = -1, int cancelFd = -1) {
  while (!data.empty()) {
    if (Error err = waitExchange(fd, POLLOUT, deadline, wakeFd, cancelFd)) return err;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | noSigPipe);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
      return Error::fromErrno(code);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// How a socket delivers what the peer sends: a byte stream, or whole
// records (datagram and sequenced-packet sockets; the socket type of an
// agent connection is not restricted).
enum class Delivery { stream, records };

// Reads one length-prefixed message of at most `limit` bytes and returns it
// without its prefix. On a stream exactly the message is read; on a record
// socket every receive offers room for the largest allowed message, since a
// record that does not fit would be cut. An end of stream before the first
// byte is errEndOfStream.
ErrorOr<std::string> readFrame(int fd, Delivery delivery, std::size_t limit, Deadline deadline,
                               int wakeFd = -1, int cancelFd = -1) {
  std::string buf(delivery == Delivery::records ? 4 + limit : 4, '\0');
  std::size_t have = 0;
  std::size_t want = 4;
  for (;;) {
    if (have >= 4 && want == 4) {
      const std::uint32_t len = decodeU32(buf.data());
      if (len == 0) return Error::make("empty message");
      if (len > limit) {
        return errorf("message of %d bytes exceeds the limit of %d", len, limit);
      }
      want = 4 + static_cast<std::size_t>(len);
      if (delivery == Delivery::stream) buf.resize(want);
    }
    if (have >= want) break;
    if (Error err = waitExchange(fd, POLLIN, deadline, wakeFd, cancelFd)) return err;
    const std::size_t room = (delivery == Delivery::stream ? want : buf.size()) - have;
    const ssize_t n = ::recv(fd, buf.data() + have, room, MSG_DONTWAIT);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
      return Error::fromErrno(code);
    }
    if (n == 0) {
      return have == 0 ? errEndOfStream : Error::make("connection closed inside a message");
    }
    have += static_cast<std::size_t>(n);
  }
  // Requests and replies alternate, so nothing may follow a message.
  if (have != want) return Error::make("unexpected bytes after a message");
  buf.resize(want);
  buf.erase(0, 4);
  return buf;
}

// Creates a connected pair of stream sockets, close-on-exec from the start
// where the system allows it, and without SIGPIPE where the system can say so
// per socket.
Error makeSocketPair(UniqueFd& a, UniqueFd& b) {
  int sv[2] = {-1, -1};
#ifdef SOCK_CLOEXEC
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errorf("socketpair: %w", Error::fromErrno(errno));
  }
  a.reset(sv[0]);
  b.reset(sv[1]);
#else
  // No atomic flag here (macOS): set close-on-exec at once. This helper
  // never forks, so nothing can inherit the pair in between.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    return errorf("socketpair: %w", Error::fromErrno(errno));
  }
  a.reset(sv[0]);
  b.reset(sv[1]);
  for (int fd : sv) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int code = errno;
      a.reset();
      b.reset();
      return errorf("fcntl: %w", Error::fromErrno(code));
    }
  }
#endif
#ifdef SO_NOSIGPIPE
  const int one = 1;
  for (int fd : sv) {
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
      const int code = errno;
      a.reset();
      b.reset();
      return errorf("setsockopt: %w", Error::fromErrno(code));
    }
  }
#endif
  return Error();
}

// --- the agent's one key ---------------------------------------------------

ErrorOr<AgentListing> listIdentities(int fd, Delivery delivery, Deadline deadline) {
  const std::string request = framed(std::string(1, static_cast<char>(agentcRequestIdentities)));
  if (Error err = sendAll(fd, request, deadline)) return errorf("send agent request: %w", err);
  auto reply = readFrame(fd, delivery, maxAgentReplyBytes, deadline);
  if (!reply) return errorf("read agent reply: %w", reply.error());
  return parseAgentIdentities(*reply);
}

// --- the proxy -------------------------------------------------------------

// Serves the SSH library on `end` until it hangs up, a stop descriptor
// becomes readable, the deadline passes or something goes wrong; then shuts
// the pair down so that a library blocked on its end returns. Records the
// first failure in `*result`, and sets `*outOfStep` when an exchange with
// the agent broke off, since a late reply would then answer the next
// request. Runs on its own thread; reads `key` and the agent descriptor,
// which outlive it (they are released only after join).
void serveProxy(UniqueFd end, UniqueFd wake, int agentFd, Delivery agentDelivery, const AgentKey* key,
                Deadline deadline, int cancelFd, Error* result, bool* outOfStep) noexcept {
  auto fail = [&](Error err) {
    if (!*result) *result = errorf("agent proxy: %w", err);
  };
  try {
    std::string listing(1, static_cast<char>(agentIdentitiesAnswer));
    putU32(listing, 1);
    putString(listing, key->blob);
    putString(listing, key->comment);

    bool signedOnce = false;
    for (;;) {
      auto request =
          readFrame(end.get(), Delivery::stream, maxAgentRequestBytes, deadline, wake.get(), cancelFd);
      if (!request) {
        // The library hanging up and our own stop are the normal ends.
        const Error err = request.error();
        if (!errorIs(err, errEndOfStream) && !errorIs(err, errStopped)) fail(err);
        break;
      }
      std::string reply;
      WireReader r(*request);
      unsigned char type = 0;
      r.u8(type);
      if (type == agentcRequestIdentities && r.done()) {
        reply = listing;
      } else if (type == agentcSignRequest) {
        std::string_view blob;
        std::string_view data;
        std::uint32_t flags = 0;
        r.text(blob);
        r.text(data);
        r.u32(flags);
        if (!r.done()) {
          fail(Error::make("malformed signing request"));
          reply = failureMessage();
        } else if (blob != key->blob && blob != key->libsshBlob) {
          fail(Error::make("refused a signing request for another key"));
          reply = failureMessage();
        } else if (signedOnce) {
          fail(Error::make("refused a second signing request"));
          reply = failureMessage();
        } else {
          signedOnce = true;
          // Re-encoded with the agent's own form of the key blob.
          std::string forward(1, static_cast<char>(agentcSignRequest));
          putString(forward, key->blob);
          putString(forward, data);
          putU32(forward, flags);
          if (Error sendErr = sendAll(agentFd, framed(forward), deadline, wake.get(), cancelFd)) {
            *outOfStep = true;
            if (!errorIs(sendErr, errStopped)) fail(errorf("send signing request: %w", sendErr));
            break;
          }
          auto answer =
              readFrame(agentFd, agentDelivery, maxAgentReplyBytes, deadline, wake.get(), cancelFd);
          if (!answer) {
            *outOfStep = true;
            const Error readErr = answer.error();
            if (!errorIs(readErr, errStopped)) fail(errorf("read agent reply: %w", readErr));
            break;
          }
          if (Error refused = checkAgentSignAnswer(*answer)) {
            fail(refused);
            reply = failureMessage();
          } else {
            reply = std::move(*answer);
          }
        }
      } else {
        fail(errorf("refused agent request type %d", static_cast<int>(type)));
        reply = failureMessage();
      }
      if (Error sendErr = sendAll(end.get(), framed(reply), deadline, wake.get(), cancelFd)) {
        if (!errorIs(sendErr, errStopped)) fail(sendErr);
        break;
      }
    }
  } catch (...) {
    fail(Error::make("out of memory"));
  }
  ::shutdown(end.get(), SHUT_RDWR);
}

}  // namespace

// Shared by the connection and the signer. `agent`, the proxy thread and the
// wake descriptor are guarded by `mu`; `deadline` and `key` are set before
// the link is shared and never change afterwards. The proxy thread touches
// only what it was handed at start, all of which stays alive until it is
// joined, and writes `proxyErr` and `outOfStep`, which are read only after
// the join (or, for a new start, after the previous join).
struct AgentLink {
  AgentLink(UniqueFd fd, Delivery how) : agent(std::move(fd)), delivery(how) {}
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;
  ~AgentLink() {
    const std::lock_guard<std::mutex> lock(mu);
    (void)stopLocked();
  }

  ErrorOr<UniqueFd> startProxy(Deadline limit, int cancelFd) {
    const std::lock_guard<std::mutex> lock(mu);
    if (!agent.valid()) return Error::make("agent proxy: agent connection is closed");
    if (proxy.joinable()) return Error::make("agent proxy: already running");
    if (outOfStep) return Error::make("agent proxy: an earlier request to the agent broke off");
    const Deadline until = std::min(deadline, limit);
    if (pollMillisUntil(until) == 0) return errorf("agent proxy: %w", timedOut());

    UniqueFd libraryEnd, proxyEnd, wakeRead;
    if (Error err = makeSocketPair(libraryEnd, proxyEnd)) return errorf("agent proxy: %w", err);
    if (Error err = makeSocketPair(wakeRead, wakeWrite)) return errorf("agent proxy: %w", err);
    proxyErr = Error();
    try {
      proxy = std::thread(serveProxy, std::move(proxyEnd), std::move(wakeRead), agent.get(), delivery,
                          &key, until, cancelFd, &proxyErr, &outOfStep);
    } catch (...) {
      wakeWrite.reset();
      return Error::make("agent proxy: cannot start its thread");
    }
    return libraryEnd;
  }

  Error stopLocked() {
    if (!proxy.joinable()) return Error();
    wakeWrite.reset();  // the proxy sees end of stream on its wake descriptor
    proxy.join();
    return std::exchange(proxyErr, Error());
  }

  std::mutex mu;
  UniqueFd agent;
  const Delivery delivery;
  Deadline deadline{};
  AgentKey key;
  std::thread proxy;
  UniqueFd wakeWrite;
  Error proxyErr;
  bool outOfStep = false;
};

namespace {

// Signs through the agent: hands libssh a fresh proxy end and lets it run
// its agent authentication, which can only ever see our one key.
class AgentBackend final : public SignerBackend {
 public:
  explicit AgentBackend(std::shared_ptr<AgentLink> link) : link_(std::move(link)) {}

  ssh_key publicKey() const noexcept override { return link_->key.pub.get(); }

  Error authenticate(ssh_session session, Deadline deadline, int cancelFd) const override {
    auto end = link_->startProxy(deadline, cancelFd);
    if (!end) return errorf("unable to authenticate: %w", end.error());
    if (ssh_set_agent_socket(session, end->get()) != SSH_OK) {
      const char* text = ssh_get_error(session);
      (void)stopProxy();
      return errorf("unable to authenticate: %w",
                    Error::make(text && *text ? text : "cannot hand the agent socket over"));
    }
    (void)end->release();  // transferred: the session closes it when freed
    const Error authErr = driveAuthentication(session, deadline, cancelFd, [&] {
      return ssh_userauth_agent(session, nullptr);
    });
    const Error proxyErr = stopProxy();
    // libssh reports a failed signature as a generic error; the proxy knows
    // what actually happened.
    if (authErr && proxyErr) return errorf("unable to authenticate: %w", proxyErr);
    return authErr;
  }

 private:
  Error stopProxy() const {
    const std::lock_guard<std::mutex> lock(link_->mu);
    return link_->stopLocked();
  }

  std::shared_ptr<AgentLink> link_;
};

AgentSigner failed(Error err) { return {Signer(), AgentConn(), std::move(err)}; }

AgentSigner failedWith(AgentConn& conn, Error primary) {
  return failed(closeAgentOnError(conn, std::move(primary)));
}

struct SocketInfo {
  int family = AF_UNSPEC;
  int type = 0;
};

// Makes our own connection from the inherited descriptor: a close-on-exec
// duplicate that must be a socket of a family we handle.
ErrorOr<UniqueFd> socketFromFile(const File& f, SocketInfo& info) {
  const int dup = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errorf("dup %s: %w", f.name(), Error::fromErrno(errno));
  UniqueFd conn(dup);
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
  info.family = local.ss_family;
  info.type = type;
  return conn;
}

}  // namespace

ErrorOr<AgentKey> parseAgentKey(std::string blob, std::string comment) {
  ensureSshLibrary();
  WireReader r(blob);
  std::string_view nameText;
  r.text(nameText);
  const std::string name(nameText);
  if (!r.ok() || name.empty() || hasNul(name)) return Error::make("malformed agent key");
  const ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return errorf("agent key type %q is not supported", name);
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(base64Encode(blob).c_str(), type, &raw) != SSH_OK || !raw) {
    return errorf("agent key of type %q cannot be parsed", name);
  }
  AgentKey key;
  key.pub.reset(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(raw, &b64) != SSH_OK || !b64) {
    return errorf("agent key of type %q cannot be encoded", name);
  }
  const SshCString owned(b64);
  if (Error err = base64Decode(owned.get(), key.libsshBlob)) {
    return errorf("agent key of type %q cannot be encoded", name);
  }
  key.blob = std::move(blob);
  key.comment = std::move(comment);
  return key;
}

Error checkAgentSignAnswer(std::string_view answer) {
  WireReader r(answer);
  unsigned char type = 0;  // stays 0, no reply type, when the answer is empty
  r.u8(type);
  if (type == agentFailure) return Error::make("the agent refused to sign");
  if (type != agentSignResponse) return errorf("unexpected agent reply type %d", static_cast<int>(type));
  std::string_view signature;
  r.text(signature);
  if (!r.done()) return Error::make("malformed agent signature");
  return Error();
}

ErrorOr<AgentListing> parseAgentIdentities(std::string_view reply) {
  WireReader r(reply);
  unsigned char type = 0;  // stays 0, no reply type, when the reply is empty
  r.u8(type);
  if (type == agentFailure) return Error::make("the agent answered with a failure");
  if (type != agentIdentitiesAnswer) {
    return errorf("unexpected agent reply type %d", static_cast<int>(type));
  }
  AgentListing out;
  r.u32(out.count);
  // Every entry takes at least 8 bytes, so a false count runs out of input
  // long before it could make this loop long.
  for (std::uint32_t i = 0; r.ok() && i < out.count; ++i) {
    std::string_view blob;
    std::string_view comment;
    r.text(blob);
    r.text(comment);
    if (i == 0) {
      out.firstBlob = blob;
      out.firstComment = comment;
    }
  }
  if (!r.done()) return Error::make("malformed agent reply");
  return out;
}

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

ErrorOr<UniqueFd> AgentConn::startProxy(Deadline limit, int cancelFd) {
  if (!link_) return Error::make("agent proxy: agent connection is closed");
  return link_->startProxy(limit, cancelFd);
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

AgentSigner agentSignerWithTimeout(std::int64_t fd, Duration timeout) {
  if (fd <= 0) return failed(Error::make("kx-ssh: no agent fd"));
  if (timeout <= Duration::zero()) timeout = defaultTimeout;
  if (fd > INT_MAX) return failed(errorf("kx-ssh: bad agent fd %d", fd));

  // From here on the inherited descriptor is ours and is closed below,
  // whatever the checks find.
  File inherited(UniqueFd(static_cast<int>(fd)), "kx-agent");
  SocketInfo info;
  auto dup = socketFromFile(inherited, info);
  const Error closeErr = inherited.close();
  if (!dup) {
    return failed(joinErrors({errorf("kx-ssh: agent fd is not a socket: %w", dup.error()),
                              closeErr ? errorf("kx-ssh: close inherited agent fd: %w", closeErr)
                                       : Error()}));
  }
  // No SO_NOSIGPIPE here where the system lacks MSG_NOSIGNAL: the option
  // belongs to the socket the host application shares with us, and the
  // process ignores SIGPIPE anyway.
  auto link = std::make_shared<AgentLink>(
      std::move(*dup), info.type == SOCK_STREAM ? Delivery::stream : Delivery::records);
  AgentConn conn(link);
  if (closeErr) return failedWith(conn, errorf("kx-ssh: close inherited agent fd: %w", closeErr));
  if (info.family != AF_UNIX) return failedWith(conn, Error::make("kx-ssh: agent fd is not a unix socket"));

  // One deadline for everything said on this connection, never moved. It
  // is our own bookkeeping (every wait polls against it), so arming it
  // cannot fail.
  link->deadline = deadlineAfter(MonoClock::now(), timeout);

  auto listing = listIdentities(link->agent.get(), link->delivery, link->deadline);
  if (!listing) return failedWith(conn, errorf("kx-ssh: agent offered no signer: %w", listing.error()));
  if (listing->count != 1) {
    return failedWith(conn, errorf("kx-ssh: agent must hold exactly one key, got %d", listing->count));
  }
  auto key = parseAgentKey(std::move(listing->firstBlob), std::move(listing->firstComment));
  if (!key) return failedWith(conn, errorf("kx-ssh: agent offered no signer: %w", key.error()));
  link->key = std::move(*key);

  return {Signer(std::make_shared<const AgentBackend>(std::move(link))), std::move(conn), Error()};
}

}  // namespace sshexec
