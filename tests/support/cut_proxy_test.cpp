// The cut proxy shown with plain sockets: exactly N bytes pass in the chosen
// direction, then the peer reads end of stream (FIN), ECONNRESET (reset) or
// nothing until the proxy is stopped (stall), and the report counts what
// passed; without a fault, or with N past the end, it forwards everything.
// The exec sweep's verdicts rest on this.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/cut_proxy.h"
#include "support/posix.h"

namespace {

using kxtest::CutPlan;
using kxtest::CutProxy;
using kxtest::LinkDirection;
using kxtest::LinkFault;
using sshexec::UniqueFd;

// Longer than any forwarding on loopback takes; only a broken proxy waits
// this long.
constexpr int hangGuardMs = 10000;
// How long a stalled link must stay silent.
constexpr int silenceMs = 200;

UniqueFd listenLoopback(int* port) {
  UniqueFd fd(kxtest::cloexecSocket(AF_INET, SOCK_STREAM));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    return UniqueFd();
  }
  *port = ntohs(in.sin_port);
  return fd;
}

UniqueFd connectLoopback(int port) {
  UniqueFd fd(kxtest::cloexecSocket(AF_INET, SOCK_STREAM));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return UniqueFd();
  return fd;
}

// The byte at offset i of what the sender writes: a pattern that shows any
// byte lost, repeated or reordered.
char patternAt(std::size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

enum class End { eof, reset, silent, error };

const char* toString(End e) {
  switch (e) {
    case End::eof:
      return "eof";
    case End::reset:
      return "reset";
    case End::silent:
      return "silent";
    case End::error:
      return "error";
  }
  return "?";
}

struct Received {
  std::string bytes;
  End end = End::error;
};

// Reads `fd` until end of stream or an error, or until `stopAt` bytes have
// come and then nothing more for `quietMs`, or `hangGuardMs` pass.
Received receive(int fd, std::size_t stopAt, int quietMs) {
  Received r;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, r.bytes.size() >= stopAt ? quietMs : hangGuardMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.end = n == 0 && r.bytes.size() >= stopAt ? End::silent : End::error;
      return r;
    }
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      r.end = End::eof;
      return r;
    }
    if (got < 0) {
      r.end = errno == ECONNRESET ? End::reset : End::error;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(got));
  }
}

TEST(CutProxyTest, PassesExactlyNBytesThenAppliesTheFault) {
  constexpr std::size_t sent = 100000;  // what the sender writes, then it shuts its side down
  struct Case {
    LinkFault fault;
    LinkDirection direction;
    std::uint64_t afterBytes;
    std::size_t received;  // bytes the receiver gets before it ends
    End end;               // how its stream ends (a stall: after stop())
    bool faulted;          // the report says the fault was applied
  };
  constexpr auto c2s = LinkDirection::clientToServer;
  constexpr auto s2c = LinkDirection::serverToClient;
  const Case cases[] = {
      {LinkFault::none, s2c, 0, sent, End::eof, false},
      {LinkFault::none, c2s, 0, sent, End::eof, false},
      {LinkFault::fin, s2c, 0, 0, End::eof, true},
      {LinkFault::fin, c2s, 30001, 30001, End::eof, true},
      {LinkFault::fin, s2c, sent, sent, End::eof, true},
      {LinkFault::fin, s2c, sent + 1, sent, End::eof, false},
      {LinkFault::reset, s2c, 20000, 20000, End::reset, true},
      {LinkFault::reset, c2s, 1, 1, End::reset, true},
      {LinkFault::stall, c2s, 25000, 25000, End::eof, true},
      {LinkFault::stall, s2c, 0, 0, End::eof, true},
  };
  std::string pattern(sent, '\0');
  for (std::size_t i = 0; i < sent; ++i) pattern[i] = patternAt(i);

  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.fault) + " after " + std::to_string(c.afterBytes) + " " + toString(c.direction));
    int targetPort = 0;
    UniqueFd listener = listenLoopback(&targetPort);
    ASSERT_TRUE(listener);
    CutProxy proxy;
    ASSERT_TRUE(proxy.start(targetPort, {c.fault, c.direction, c.afterBytes}));
    UniqueFd client = connectLoopback(proxy.port());
    ASSERT_TRUE(client);
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    const int from = c.direction == c2s ? client.get() : server.get();
    const int to = c.direction == c2s ? server.get() : client.get();

    std::thread sender([&] {
      for (std::size_t off = 0; off < sent;) {
        const ssize_t n = ::send(from, pattern.data() + off, sent - off, kxtest::sendNoSignal);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      (void)::shutdown(from, SHUT_WR);
    });
    Received got = receive(to, c.received, c.fault == LinkFault::stall ? silenceMs : hangGuardMs);
    if (c.fault == LinkFault::stall) {
      EXPECT_EQ(toString(got.end), std::string("silent"));
      // Stopping closes the stalled link normally.
      proxy.stop();
      const Received after = receive(to, 0, hangGuardMs);
      got.bytes += after.bytes;
      got.end = after.end;
    }
    proxy.stop();
    // A sender still blocked on a full link gives up.
    (void)::shutdown(from, SHUT_RDWR);
    sender.join();

    EXPECT_EQ(got.bytes.size(), c.received);
    EXPECT_TRUE(got.bytes == pattern.substr(0, got.bytes.size())) << "bytes altered on the way";
    EXPECT_EQ(toString(got.end), std::string(toString(c.end)));
    const auto links = proxy.links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0].connected);
    EXPECT_EQ(links[0].faulted, c.faulted);
    EXPECT_EQ(c.direction == c2s ? links[0].clientToServer : links[0].serverToClient, c.received);
    EXPECT_EQ(c.direction == c2s ? links[0].serverToClient : links[0].clientToServer, 0u);
  }
}

}  // namespace
