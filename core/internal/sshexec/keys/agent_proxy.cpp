// The agent proxy: its socket pairs, its thread and its serving loop.
//
// Why a proxy: the SSH library offers every key an agent lists, cannot list
// keys over a descriptor it is given, and waits on the agent without any
// time limit. So the library talks to one end of a socket pair; the proxy on
// the other end answers the listing with exactly our one key, forwards one
// signing request for it to the real agent, and shuts the pair down when the
// deadline passes, which also ends the library's blocking wait.
#include "sshexec/keys/agent_proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sshexec {
namespace {

// A connected pair of stream sockets.
struct SocketPair {
  UniqueFd first;
  UniqueFd second;
};

// Creates a connected pair of stream sockets, close-on-exec from the start
// where the system allows it, and without SIGPIPE where the system can say so
// per socket.
ErrorOr<SocketPair> makeSocketPair() {
  int sv[2] = {-1, -1};
#ifdef SOCK_CLOEXEC
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errorf("socketpair: %w", Error::fromErrno(errno));
  }
  SocketPair pair{UniqueFd(sv[0]), UniqueFd(sv[1])};
#else
  // No atomic flag here (macOS): set close-on-exec at once. This helper
  // never forks, so nothing can inherit the pair in between.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    return errorf("socketpair: %w", Error::fromErrno(errno));
  }
  SocketPair pair{UniqueFd(sv[0]), UniqueFd(sv[1])};
  for (int fd : sv) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errorf("fcntl: %w", Error::fromErrno(errno));
  }
#endif
#ifdef SO_NOSIGPIPE
  const int one = 1;
  for (int fd : sv) {
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
      return errorf("setsockopt: %w", Error::fromErrno(errno));
    }
  }
#endif
  return pair;
}

}  // namespace

AgentProxy::AgentProxy(int agentFd, Delivery agentDelivery, const AgentKey& key, Deadline deadline,
                       const Context& ctx) noexcept
    : agentFd_(agentFd), agentDelivery_(agentDelivery), key_(key), deadline_(deadline), ctx_(ctx) {}

AgentProxy::~AgentProxy() { (void)stop(); }

ErrorOr<UniqueFd> AgentProxy::start() {
  if (started_) return Error::make("already started");
  if (pollMillisUntil(deadline_) == 0) return ErrWaitTimedOut;
  auto library = makeSocketPair();
  if (!library) return library.error();
  auto wake = makeSocketPair();
  if (!wake) return wake.error();
  try {
    // The thread takes over its end of each pair; should it fail to start,
    // the descriptors are closed with the arguments.
    thread_ = std::thread(&AgentProxy::serve, this, std::move(library->second), std::move(wake->first));
  } catch (...) {
    return Error::make("cannot start its thread");
  }
  started_ = true;
  wakeWrite_ = std::move(wake->second);
  return std::move(library->first);
}

Error AgentProxy::stop() {
  if (!thread_.joinable()) return Error();
  wakeWrite_.reset();  // the thread sees end of stream on its wake descriptor
  thread_.join();
  return std::exchange(result_, Error());
}

void AgentProxy::fail(const Error& err) {
  if (!result_) result_ = errorf("agent proxy: %w", err);
}

std::string AgentProxy::refuse(Error why) {
  fail(why);
  return agentFailureMessage();
}

void AgentProxy::serve(UniqueFd end, UniqueFd wake) noexcept {
  const ExchangeBounds bounds{deadline_, wake.get(), ctx_};
  try {
    const std::string listing = agentOneKeyListing(key_.blob, key_.comment);
    for (;;) {
      auto request = readAgentMessage(end.get(), Delivery::stream, maxAgentRequestBytes, bounds);
      if (!request) {
        // The library hanging up and our own stop are the normal ends.
        const Error err = request.error();
        if (!errorIs(err, ErrAgentConnectionClosed) && !errorIs(err, ErrWaitStopped)) fail(err);
        break;
      }
      auto reply = answer(*request, listing, bounds);
      if (!reply) {
        brokeOff_ = true;
        if (!errorIs(reply.error(), ErrWaitStopped)) fail(reply.error());
        break;
      }
      if (Error err = sendAgentMessage(end.get(), *reply, bounds)) {
        if (!errorIs(err, ErrWaitStopped)) fail(err);
        break;
      }
    }
  } catch (...) {
    fail(Error::make("out of memory"));
  }
  ::shutdown(end.get(), SHUT_RDWR);
}

ErrorOr<std::string> AgentProxy::answer(std::string_view request, const std::string& listing,
                                        const ExchangeBounds& bounds) {
  // 0, no request type, for an empty request (the reader refuses those).
  const unsigned char type = request.empty() ? 0 : static_cast<unsigned char>(request.front());
  if (type == agentcRequestIdentities && request.size() == 1) return listing;
  if (type != agentcSignRequest) return refuse(errorf("refused agent request type %d", static_cast<int>(type)));
  auto fields = parseAgentSignRequest(request);
  if (!fields) return refuse(fields.error());
  if (fields->blob != key_.blob && fields->blob != key_.libsshBlob) {
    return refuse(Error::make("refused a signing request for another key"));
  }
  if (signed_) return refuse(Error::make("refused a second signing request"));
  signed_ = true;
  // Re-encoded with the agent's own form of the key blob.
  const std::string forward = agentSignRequest(key_.blob, fields->data, fields->flags);
  if (Error err = sendAgentMessage(agentFd_, forward, bounds)) return errorf("send signing request: %w", err);
  auto signature = readAgentMessage(agentFd_, agentDelivery_, maxAgentReplyBytes, bounds);
  if (!signature) return errorf("read agent reply: %w", signature.error());
  if (Error refused = checkAgentSignAnswer(*signature)) return refuse(refused);
  return std::move(*signature);
}

}  // namespace sshexec
