// The cut proxy: one accepting thread, one forwarding thread per link.
//
// Every socket is non-blocking and every thread waits only in poll(2) with
// the stop descriptor among its descriptors, so stop() wakes and joins them
// all at once whatever the peers do. Each direction holds at most one chunk
// that has been read but not yet written; a direction whose chunk is not
// written does not read, so a slow reader slows its writer instead of
// filling the proxy. In the faulted direction a read never asks for more
// than the bytes left before the fault, which is how exactly N bytes pass.
#include "support/cut_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "support/posix.h"

namespace kxtest {
namespace {

using sshexec::UniqueFd;

constexpr std::size_t chunkBytes = 65536;
// The most a FIN cut reads and drops from each socket before closing it:
// unread input would turn the close into a reset.
constexpr std::size_t maxDrainBytes = 4 << 20;

sockaddr_in loopback(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

UniqueFd nonBlockingSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

// Polls until one of `fds` is ready; false when the stop descriptor (the
// last one) is, or poll fails.
bool pollOrStop(pollfd* fds, nfds_t count) {
  for (;;) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    const int n = ::poll(fds, count, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    return fds[count - 1].revents == 0;
  }
}

void drain(int fd) {
  char buf[chunkBytes];
  for (std::size_t total = 0; total < maxDrainBytes;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

// One direction of a link: reads `from`, writes `to`.
struct Flow {
  LinkDirection direction;
  int from;
  int to;
  std::uint64_t limit;  // bytes this flow may forward in all
  std::uint64_t passed = 0;
  std::array<char, chunkBytes> chunk{};
  std::size_t chunkLen = 0;  // read, not all written yet
  std::size_t chunkOff = 0;  // written so far
  bool eof = false;          // `from` reached end of stream
  bool shut = false;         // end of stream passed on to `to`

  bool pending() const { return chunkOff < chunkLen; }
  bool wantsRead() const { return !pending() && !eof && passed < limit; }
  bool done() const { return shut; }
};

enum class Step { ok, broken };

}  // namespace

std::string toString(LinkDirection direction) {
  return direction == LinkDirection::clientToServer ? "client->server" : "server->client";
}

std::string toString(LinkFault fault) {
  switch (fault) {
    case LinkFault::none:
      return "none";
    case LinkFault::fin:
      return "fin";
    case LinkFault::reset:
      return "reset";
    case LinkFault::stall:
      return "stall";
  }
  return "?";
}

struct CutProxy::Link {
  LinkReport report;  // guarded by CutProxy::mu_
  UniqueFd client;    // handed to the link's thread before it starts
  std::thread thread;
};

CutProxy::CutProxy() = default;
CutProxy::~CutProxy() { stop(); }

testing::AssertionResult CutProxy::start(int targetPort, CutPlan plan) {
  plan_ = plan;
  targetPort_ = targetPort;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return testing::AssertionFailure() << "cannot make the stop pipe";
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
  listener_.reset(loopbackSocket({.nonBlocking = true}, &port_));
  if (!listener_) return testing::AssertionFailure() << "cannot listen on loopback";
  acceptor_ = std::thread([this] { acceptLoop(); });
  return testing::AssertionSuccess();
}

void CutProxy::stop() {
  stopWrite_.reset();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so links_ no longer grows; the lock is not held
  // while joining, since the links take it to report.
  for (const auto& link : links_) {
    if (link->thread.joinable()) link->thread.join();
  }
  listener_.reset();
}

std::vector<LinkReport> CutProxy::links() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LinkReport> out;
  for (const auto& link : links_) out.push_back(link->report);
  return out;
}

void CutProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (!pollOrStop(fds, 2)) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) continue;
    auto link = std::make_unique<Link>();
    link->client = std::move(client);
    Link& started = *link;
    std::lock_guard<std::mutex> lock(mu_);
    links_.push_back(std::move(link));
    started.thread = std::thread([this, &started] { serve(started); });
  }
}

void CutProxy::count(Link& link, LinkDirection direction, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  (direction == LinkDirection::clientToServer ? link.report.clientToServer : link.report.serverToClient) += bytes;
}

void CutProxy::serve(Link& link) {
  UniqueFd client = std::move(link.client);
  UniqueFd server = nonBlockingSocket();
  if (!server) return;
  const sockaddr_in target = loopback(targetPort_);
  if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) return;
    pollfd fds[2] = {{server.get(), POLLOUT, 0}, {stopRead_.get(), POLLIN, 0}};
    if (!pollOrStop(fds, 2)) return;
    int code = 0;
    socklen_t len = sizeof code;
    if (::getsockopt(server.get(), SOL_SOCKET, SO_ERROR, &code, &len) != 0 || code != 0) return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    link.report.connected = true;
  }

  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  const auto limitOf = [&](LinkDirection d) {
    return plan_.fault != LinkFault::none && plan_.direction == d ? plan_.afterBytes : unlimited;
  };
  Flow flows[2] = {
      {LinkDirection::clientToServer, client.get(), server.get(), limitOf(LinkDirection::clientToServer)},
      {LinkDirection::serverToClient, server.get(), client.get(), limitOf(LinkDirection::serverToClient)},
  };
  Flow& faulted = plan_.direction == LinkDirection::clientToServer ? flows[0] : flows[1];

  // Writes what is pending, passes an end of stream on, and reads the next
  // chunk while there is room, until the descriptors would block (or a
  // bounded number of chunks has passed, so that the stop signal is seen).
  // Errors end the link.
  const auto pump = [&](Flow& f) -> Step {
    for (int round = 0; round < 16; ++round) {
      while (f.pending()) {
        const ssize_t n = ::send(f.to, f.chunk.data() + f.chunkOff, f.chunkLen - f.chunkOff, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::ok;
        if (n < 0) return Step::broken;
        f.chunkOff += static_cast<std::size_t>(n);
        f.passed += static_cast<std::uint64_t>(n);
        count(link, f.direction, static_cast<std::size_t>(n));
      }
      if (f.eof && !f.shut) {
        (void)::shutdown(f.to, SHUT_WR);
        f.shut = true;
      }
      if (!f.wantsRead()) return Step::ok;
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(f.chunk.size(), f.limit - f.passed));
      const ssize_t n = ::recv(f.from, f.chunk.data(), room, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Step::ok;
      if (n < 0) return Step::broken;
      if (n == 0) {
        f.eof = true;
      } else {
        f.chunkLen = static_cast<std::size_t>(n);
        f.chunkOff = 0;
      }
    }
    return Step::ok;
  };

  for (;;) {
    if (plan_.fault != LinkFault::none && faulted.passed == faulted.limit && !faulted.pending()) {
      fault(link, client, server);
      return;
    }
    if (flows[0].done() && flows[1].done()) return;
    // A descriptor with nothing to wait for is left out: a closed peer
    // would otherwise report POLLHUP on every round.
    const auto events = [&](int fd) {
      short e = 0;
      for (const Flow& f : flows) {
        if (f.from == fd && f.wantsRead()) e |= POLLIN;
        if (f.to == fd && f.pending()) e |= POLLOUT;
      }
      return e;
    };
    const short clientEvents = events(client.get());
    const short serverEvents = events(server.get());
    pollfd fds[3] = {{clientEvents != 0 ? client.get() : -1, clientEvents, 0},
                     {serverEvents != 0 ? server.get() : -1, serverEvents, 0},
                     {stopRead_.get(), POLLIN, 0}};
    if (!pollOrStop(fds, 3)) return;
    for (Flow& f : flows) {
      if (pump(f) == Step::broken) return;
    }
  }
}

void CutProxy::fault(Link& link, UniqueFd& client, UniqueFd& server) {
  switch (plan_.fault) {
    case LinkFault::none:
      return;
    case LinkFault::fin:
      drain(client.get());
      drain(server.get());
      client.reset();
      server.reset();
      break;
    case LinkFault::reset: {
      const linger abort{1, 0};
      for (UniqueFd* fd : {&client, &server}) {
        (void)::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        fd->reset();
      }
      break;
    }
    case LinkFault::stall:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    link.report.faulted = true;
    link.report.faultedAt = std::chrono::steady_clock::now();
  }
  if (plan_.fault == LinkFault::stall) {
    pollfd stopOnly{stopRead_.get(), POLLIN, 0};
    (void)pollOrStop(&stopOnly, 1);
  }
}

}  // namespace kxtest
