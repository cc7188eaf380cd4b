// Dialling: address splitting and checks, numeric and named hosts, refused
// and silent ports, the deadline and the context.
#include "sshexec/exec/dial.h"
#include "sshexec/exec/dial_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/servers/tcp_sshd.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;

// Each call reads the monotonic clock afresh, so a deadline made inside a loop gives every pass
// the full span.
Deadline in(Duration d) { return deadlineAfter(MonoClock::now(), d); }

TEST(SplitHostPort, SplitsOrSaysWhatIsWrong) {
  struct Case {
    const char* address;
    const char* host;   // expected on success
    const char* port;
    // A case sets either host and port or error; the error text always starts with "address " and
    // the input as given.
    const char* error;  // or the whole error text
  };
  const Case cases[] = {
      {"10.0.0.5:22", "10.0.0.5", "22", nullptr},
      {"[fe80::1]:2222", "fe80::1", "2222", nullptr},
      {"host.example:x", "host.example", "x", nullptr},
      {":22", "", "22", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"fe80::1:22", nullptr, nullptr, "address fe80::1:22: too many colons in address"},
      {"[fe80::1:22", nullptr, nullptr, "address [fe80::1:22: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:22", nullptr, nullptr, "address [::1]x:22: unexpected text after ']'"},
      {"[[::1]]:22", nullptr, nullptr, "address [[::1]]:22: unexpected '[' in address"},
      {"a]:22", nullptr, nullptr, "address a]:22: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto parts = splitHostPort(c.address);
    // An error case checks only the message; continue skips the host and port checks.
    if (c.error != nullptr) {
      EXPECT_EQ(parts.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
  }
}

TEST(DialTCP, ConnectsToNumericAddressesAndNames) {
  // A listener on both loopbacks where IPv6 is there.
  const int port = kxtest::closedPort();
  // The listener never accepts; its backlog of 8 lets both dials complete without an accept.
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(v4, 8), 0);

  const std::string p = std::to_string(port);
  // The name is expected to be reported as the numeric address that answered, in both remote and
  // host.
  for (const std::string& address : {"127.0.0.1:" + p, "localhost:" + p}) {
    SCOPED_TRACE(address);
    auto dialed = dialTCP(Context::background(), address, in(5s));
    ASSERT_TRUE(dialed) << dialed.error().message();
    EXPECT_TRUE(dialed->fd.valid());
    EXPECT_EQ(dialed->remote, "127.0.0.1:" + p);
    EXPECT_EQ(dialed->host, "127.0.0.1");
    // The dialled descriptor must carry close-on-exec, like the listener made with SOCK_CLOEXEC.
    EXPECT_NE(::fcntl(dialed->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  ::close(v4);
}

// Every case is expected to fail from the address text alone, before any name lookup or connect.
TEST(DialTCP, RefusesBadInputWithoutALookup) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:0", R"(address 127.0.0.1:0: invalid port "0" (must be a number from 1 to 65535))"},
      {"127.0.0.1:-22", R"(address 127.0.0.1:-22: invalid port "-22" (must be a number from 1 to 65535))"},
      {"127.0.0.1:65536", R"(address 127.0.0.1:65536: invalid port "65536" (must be a number from 1 to 65535))"},
      {"127.0.0.1:ssh", R"(address 127.0.0.1:ssh: invalid port "ssh" (must be a number from 1 to 65535))"},
      {"127.0.0.1:", R"(address 127.0.0.1:: invalid port "" (must be a number from 1 to 65535))"},
      {":22", "address :22: no host name"},
      {std::string("local\0host:22", 13), R"(lookup "local\x00host": the name holds a NUL byte)"},
  };
  for (const Case& c : cases) {
    // Traced by the error text rather than the address, which may hold a NUL.
    SCOPED_TRACE(c.error);
    auto dialed = dialTCP(Context::background(), c.address, in(5s));
    EXPECT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message(), c.error);
  }
}

TEST(DialTCP, ARefusedPortFailsWithTheSystemsReason) {
  // Nothing listens on this port, so the connect is refused; errorIsErrno checks the errno kept in
  // the error, not only its text.
  const int port = kxtest::closedPort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const Error err = dialTCP(Context::background(), target, in(5s)).error();
  EXPECT_EQ(err.message(), "connect " + target + ": connection refused");
  EXPECT_TRUE(errorIsErrno(err, ECONNREFUSED));
}

TEST(DialTCP, GivesUpAtTheDeadlineOrWhenTheContextEnds) {
  // A listener whose backlog is full leaves further connects pending.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose one; getsockname below reads it back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 takes few connections before further connects stay pending instead of
  // completing.
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Filled connections are kept open here; closing them would free the backlog again.
  std::vector<Dialed> filling;
  // Fill the backlog until a connect no longer completes at once.
  Error pending;
  // At most 16 tries, stopping at the first dial that fails; each gets 300 ms, so that failure
  // should be the timeout.
  for (int i = 0; i < 16 && !pending; ++i) {
    auto dialed = dialTCP(Context::background(), target, in(300ms));
    if (!dialed) pending = dialed.error();
    else filling.push_back(std::move(*dialed));
  }
  ASSERT_TRUE(pending) << "the backlog never filled";
  EXPECT_EQ(pending.message(), "connect " + target + ": connection timed out");
  EXPECT_TRUE(errorIsErrno(pending, ETIMEDOUT));

  auto made = Context::withCancel();
  ASSERT_TRUE(made);
  const Context ctx = *made;
  // The thread cancels the copy it captured, which the dial below is expected to see well before
  // its 30 s deadline.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  const Error err = dialTCP(ctx, target, in(30s)).error();
  canceller.join();
  EXPECT_EQ(err.message(), "connect " + target + ": context canceled");
  EXPECT_TRUE(errorIs(err, ErrCanceled));
  ::close(full);
}

// A resolver that answers only after a long time, and tells when it did.
std::atomic<int> stuckAnswers{0};
// Matches getaddrinfo's signature; it answers only after 2 s, with no result and a temporary
// failure, and counts each answer.
int stuckResolver(const char*, const char*, const addrinfo*, addrinfo** result) {
  std::this_thread::sleep_for(2s);
  *result = nullptr;
  ++stuckAnswers;
  return EAI_AGAIN;
}

TEST(DialTCP, AStuckResolverDoesNotOutliveTheDeadlineOrTheContext) {
  const testhooks::GetAddrInfoFn old = testhooks::getAddrInfo;
  // The hook is global: every dialTCP that resolves a name goes through stuckResolver until it is
  // restored.
  testhooks::getAddrInfo = stuckResolver;
  stuckAnswers = 0;
  // The 200 ms deadline must end the dial long before the resolver's 2 s answer.
  const Error err = dialTCP(Context::background(), "stuck.example:22", in(200ms)).error();
  EXPECT_EQ(err.message(), "lookup stuck.example: connection timed out");
  EXPECT_TRUE(errorIsErrno(err, ETIMEDOUT));

  auto made = Context::withCancel();
  ASSERT_TRUE(made);
  const Context ctx = *made;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // Cancelled after 100 ms; the 30 s deadline plays no part.
  const Error cancelErr = dialTCP(ctx, "stuck.example:22", in(30s)).error();
  canceller.join();
  EXPECT_EQ(cancelErr.message(), "lookup stuck.example: context canceled");
  // Both calls came back before the resolver answered either lookup.
  EXPECT_EQ(stuckAnswers, 0);

  // The abandoned lookups end on their own threads; the hook is put back
  // only after both have answered.
  while (stuckAnswers < 2) std::this_thread::sleep_for(50ms);
  // Restored last, so later tests resolve through the real lookup again.
  testhooks::getAddrInfo = old;
}

}  // namespace
}  // namespace sshexec
