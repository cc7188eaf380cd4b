// TCP dialling. Name resolution is the one step the system offers no
// time-bounded call for: getaddrinfo on a stuck resolver can block far past
// any deadline. So a numeric address is parsed here without a resolver call,
// and a name is handed to a detached thread that owns its share of the
// state; the dialling thread waits on a pipe, the context and the deadline,
// and on giving up simply walks away. The thread finishes its lookup later,
// drops its answer and releases the state.
#include "sshexec/exec/dial.h"
#include "sshexec/exec/dial_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sshexec/base/text.h"
#include "sshexec/base/wait.h"

namespace sshexec {

namespace testhooks {
GetAddrInfoFn getAddrInfo = ::getaddrinfo;
}  // namespace testhooks

namespace {

using namespace std::chrono_literals;

// The least time an address gets while that much is left in total, so that
// one slow address among many does not starve every other one.
constexpr Duration saneMinimumPerAddress = 2s;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The numeric address without its port; IPv6 in brackets, without a zone.
std::string hostText(const Address& a) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return host;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]";
}

std::string addressText(const Address& a) {
  // sin_port and sin6_port sit at the same offset.
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
  return hostText(a) + ":" + std::to_string(ntohs(in->sin_port));
}

// The decimal port from 1 to 65535, or an error; never narrowed onto
// another port.
ErrorOr<std::uint16_t> parsePort(std::string_view text) {
  const Error invalid = errorf("invalid port %q (must be a number from 1 to 65535)", text);
  if (text.empty() || text.size() > 5) return invalid;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return invalid;
  return static_cast<std::uint16_t>(value);
}

// A numeric IPv4 or IPv6 address, or nothing when `host` is a name. An
// IPv6 address with a zone ("fe80::1%eth0") goes through getaddrinfo with
// AI_NUMERICHOST, which never asks a resolver.
std::optional<std::vector<Address>> numericAddress(const std::string& host, std::uint16_t port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return std::vector<Address>{a};
  }
  a = Address();
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return std::vector<Address>{a};
  }
  if (host.find('%') != std::string::npos && host.find(':') != std::string::npos) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0 && list != nullptr) {
      Address zoned;
      std::memcpy(&zoned.storage, list->ai_addr, list->ai_addrlen);
      zoned.length = list->ai_addrlen;
      ::freeaddrinfo(list);
      return std::vector<Address>{zoned};
    }
  }
  return std::nullopt;
}

// What the lookup thread and the dialling thread share. The thread writes
// one byte to `wakeWrite` when it is done; everything else under `mu`.
struct Lookup {
  std::mutex mu;
  bool finished = false;          // guarded by mu
  std::vector<Address> addresses;  // guarded by mu
  Error err;                      // guarded by mu
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
};

Error lookupError(const std::string& host, int code) {
  if (code == EAI_SYSTEM) return errorf("lookup %s: %w", host, Error::fromErrno(errno));
  return errorf("lookup %s: %s", host, ::gai_strerror(code));
}

void resolveOnThread(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                     const std::string& service) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int code = testhooks::getAddrInfo(host.c_str(), service.c_str(), &hints, &list);
  try {
    std::vector<Address> found;
    Error err;
    if (code != 0) {
      err = lookupError(host, code);
    } else {
      for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage)) {
          continue;
        }
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        found.push_back(a);
      }
      if (found.empty()) err = errorf("lookup %s: no IPv4 or IPv6 address", host);
    }
    const std::lock_guard<std::mutex> held(lookup->mu);
    lookup->addresses = std::move(found);
    lookup->err = err;
    lookup->finished = true;
  } catch (...) {
    const std::lock_guard<std::mutex> held(lookup->mu);
    lookup->err = errorf("lookup %s: out of memory", host);
    lookup->finished = true;
  }
  if (list != nullptr) ::freeaddrinfo(list);
  const char byte = 1;
  while (::write(lookup->wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

ErrorOr<std::vector<Address>> resolve(const Context& ctx, const std::string& host, std::uint16_t port,
                                      Deadline deadline) {
  if (auto numeric = numericAddress(host, port)) return std::move(*numeric);

  auto lookup = std::make_shared<Lookup>();
  {
    int fds[2] = {-1, -1};
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("lookup %s: pipe: %w", host, Error::fromErrno(errno));
#else
    if (::pipe(fds) != 0) return errorf("lookup %s: pipe: %w", host, Error::fromErrno(errno));
    for (int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    lookup->wakeRead.reset(fds[0]);
    lookup->wakeWrite.reset(fds[1]);
  }
  try {
    std::thread(resolveOnThread, lookup, host, std::to_string(port)).detach();
  } catch (const std::system_error& e) {
    return errorf("lookup %s: start resolver: %s", host, e.what());
  }

  auto waited = waitReady(lookup->wakeRead.get(), POLLIN, deadline, ctx);
  if (!waited) return errorf("lookup %s: %w", host, waited.error());
  if (waited->end == WaitEnd::canceled) return errorf("lookup %s: %w", host, waitError(waited->end, ctx));
  // A lookup that finished by the deadline counts, however the wait ended.
  const std::lock_guard<std::mutex> held(lookup->mu);
  if (!lookup->finished) return errorf("lookup %s: %w", host, ErrWaitTimedOut);
  if (lookup->err) return lookup->err;
  return std::move(lookup->addresses);
}

ErrorOr<UniqueFd> connectOne(const Context& ctx, const Address& a, Deadline deadline) {
  const int family = a.storage.ss_family;
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errorf("socket: %w", Error::fromErrno(errno));
#else
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (!fd) return errorf("socket: %w", Error::fromErrno(errno));
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errorf("socket: %w", Error::fromErrno(errno));
  }
#endif
#ifdef SO_NOSIGPIPE
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return Error::fromErrno(errno);

  auto waited = waitReady(fd.get(), POLLOUT, deadline, ctx);
  if (!waited) return waited.error();
  if (Error err = waitError(waited->end, ctx)) return err;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return Error::fromErrno(errno);
  if (soErr != 0) return Error::fromErrno(soErr);
  return fd;
}

}  // namespace

ErrorOr<HostPort> splitHostPort(std::string_view address) {
  const auto bad = [&](const char* why) -> ErrorOr<HostPort> { return errorf("address %s: %s", address, why); };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
    // The port must follow the closing bracket directly.
    if (close + 1 != colon) return bad(close + 1 == address.size() ? "missing port in address"
                                                                    : "unexpected text after ']'");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  }
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected bracket in port");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

ErrorOr<Dialed> dialTCP(const Context& ctx, std::string_view address, Deadline deadline) {
  auto parts = splitHostPort(address);
  if (!parts) return withMarker(parts.error(), ErrBadAddress);
  auto port = parsePort(parts->port);
  if (!port) return withMarker(errorf("address %s: %w", address, port.error()), ErrBadAddress);
  if (parts->host.empty()) return withMarker(errorf("address %s: no host name", address), ErrBadAddress);
  // A C API would read the name only up to the NUL: refused, never cut.
  if (hasNul(parts->host)) {
    return withMarker(errorf("lookup %q: the name holds a NUL byte", parts->host), ErrBadAddress);
  }
  if (ctx.done()) return ctx.err();

  auto resolved = resolve(ctx, parts->host, *port, deadline);
  if (!resolved) return resolved.error();
  const std::vector<Address>& addresses = *resolved;

  Error firstErr;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = MonoClock::now();
    if (now >= deadline) {
      if (!firstErr) firstErr = errorf("connect %s: %w", addressText(addresses[i]), ErrWaitTimedOut);
      break;
    }
    const Duration left = std::chrono::duration_cast<Duration>(deadline - now);
    Duration share = left / static_cast<Duration::rep>(addresses.size() - i);
    if (share < saneMinimumPerAddress) share = std::min(left, saneMinimumPerAddress);
    auto fd = connectOne(ctx, addresses[i], deadlineAfter(now, share));
    if (fd) {
      // Small packets (the exec request, the end of input) go out at once
      // rather than waiting for an acknowledgement.
      const int one = 1;
      (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Dialed{std::move(*fd), addressText(addresses[i]), hostText(addresses[i])};
    }
    if (!firstErr) firstErr = errorf("connect %s: %w", addressText(addresses[i]), fd.error());
    if (ctx.done()) break;
  }
  return firstErr;
}

}  // namespace sshexec
