// The agent-backed signer against a real ssh-agent, and against sockets that
// play a broken or silent agent where a real one cannot show the behaviour;
// the proxy driven the way libssh drives it; the agent protocol's parsers.
#include "sshexec/keys/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sshexec/base/sshlib.h"
#include "sshexec/codec/base64.h"
#include "sshexec/keys/agent_protocol.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/ssh_agent.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;
using kxtest::openDescriptorCount;

// --- the agent protocol as a client or a scripted agent speaks it ---------

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
std::string frame(std::string_view payload) {
  std::string out;
  putString(out, payload);
  return out;
}
std::uint32_t getU32(std::string_view in) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(in[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[3]));
}
// Takes one SSH string off the front of `in`.
std::string takeString(std::string_view& in) {
  if (in.size() < 4) return {};
  const std::uint32_t n = getU32(in);
  if (in.size() - 4 < n) return {};
  std::string out(in.substr(4, n));
  in.remove_prefix(4 + n);
  return out;
}

bool sendBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), kxtest::sendNoSignal);
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one framed message; nullopt on end of stream, a reset or after a
// generous bound (so a broken test fails instead of hanging).
std::optional<std::string> readMessage(int fd) {
  std::string data;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (data.size() < 4 || data.size() < 4 + getU32(data)) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const std::size_t want = data.size() < 4 ? 4 - data.size() : 4 + getU32(data) - data.size();
    const ssize_t n = ::recv(fd, buf, std::min(want, sizeof buf), 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data.substr(4);
}

// An agent's answer to the listing request: one key with `comment`.
std::string oneKeyListing(std::string_view blob, std::string_view comment) {
  std::string listing(1, '\x0c');
  putU32(listing, 1);
  putString(listing, blob);
  putString(listing, comment);
  return listing;
}

std::string signRequest(std::string_view blob, std::string_view data, std::uint32_t flags = 0) {
  std::string req(1, '\x0d');
  putString(req, blob);
  putString(req, data);
  putU32(req, flags);
  return req;
}

// Verifies an ssh-ed25519 signature blob over `data` with the key blob.
bool verifyEd25519(std::string_view keyBlob, std::string_view data, std::string_view sigBlob) {
  if (takeString(keyBlob) != "ssh-ed25519" || takeString(sigBlob) != "ssh-ed25519") return false;
  const std::string pk = takeString(keyBlob);
  const std::string sig = takeString(sigBlob);
  if (pk.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// --- descriptors -------------------------------------------------------------

struct Pair {
  int ours = -1;  // the end handed over as the agent descriptor
  int peer = -1;  // the end that plays the agent
};
Pair socketPair(int type) {
  int sv[2] = {-1, -1};
  if (!kxtest::cloexecSocketPair(AF_UNIX, type, sv)) return {};
  return {sv[0], sv[1]};
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor number that is not open in this process.
int unusedNumber() {
  for (int fd = 200; fd < 100000; ++fd) {
    if (!isOpen(fd) && errno == EBADF) return fd;
  }
  return -1;
}

// The public key a signer holds, as its base64 text.
std::string publicBase64(const Signer& s) {
  char* b64 = nullptr;
  if (s.publicKey() == nullptr || ssh_pki_export_pubkey_base64(s.publicKey(), &b64) != SSH_OK) return {};
  const SshCString owned(b64);
  return owned.get();
}

class AgentTest : public testing::Test {
 protected:
  // Writes to a peer that has hung up must fail, not end the test program,
  // also where send(2) has no MSG_NOSIGNAL.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { ensureSshLibrary(); }

  // A running agent holding `keys` fresh ed25519 keys named k0, k1, ...
  void startAgent(int keys) {
    ASSERT_TRUE(agent_.start());
    for (int i = 0; i < keys; ++i) ASSERT_TRUE(agent_.addNewKey("k" + std::to_string(i)));
  }

  // The set-up the proxy tests share: a connection to the running agent
  // made into a signer with `timeout`, and the open descriptor count taken
  // just before (before_). The connection closes the inherited number
  // (inherited_) and keeps a duplicate, so a clean end leaves before_ - 1
  // open.
  void makeSigner(Duration timeout) {
    inherited_ = agent_.connect();
    ASSERT_GE(inherited_, 0);
    before_ = openDescriptorCount();
    auto made = agentSignerWithTimeout(inherited_, timeout);
    ASSERT_TRUE(made) << made.error().message();
    made_.emplace(std::move(*made));
  }

  // Starts the signer's proxy under `ctx`; end_ is the library's end.
  void startProxy(const Context& ctx = Context::background()) {
    auto end = made_->conn.startProxy(Deadline::max(), ctx);
    ASSERT_TRUE(end) << end.error().message();
    end_ = std::move(*end);
  }

  kxtest::SshAgent agent_;
  int inherited_ = -1;
  int before_ = 0;
  // Destroyed in reverse: the library's end goes before the connection.
  std::optional<AgentSigner> made_;
  UniqueFd end_;
};

// --- success ------------------------------------------------------------------

TEST_F(AgentTest, OneKeyGivesASignerThatSignsThroughTheProxy) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  const std::string blob = agent_.publicKeyBlob("k0");
  ASSERT_FALSE(blob.empty());

  ASSERT_NO_FATAL_FAILURE(makeSigner(20s));
  auto& [signer, conn] = *made_;

  // The inherited number is closed; the connection holds its own duplicate.
  EXPECT_FALSE(isOpen(inherited_));
  EXPECT_TRUE(conn);
  EXPECT_NE(conn.fd(), inherited_);
  EXPECT_TRUE(isOpen(conn.fd()));
  EXPECT_EQ(openDescriptorCount(), before_);
  ASSERT_TRUE(signer);
  EXPECT_EQ("ssh-ed25519 " + publicBase64(signer) + " k0@test", agent_.publicKeyLine("k0"));

  // Drive the proxy the way libssh does: list, then sign.
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ASSERT_TRUE(sendBytes(end_.get(), frame("\x0b")));
  const auto listing = readMessage(end_.get());
  ASSERT_TRUE(listing);
  std::string_view rest = *listing;
  ASSERT_EQ(rest.substr(0, 1), "\x0c");
  rest.remove_prefix(1);
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(getU32(rest), 1u) << "exactly one identity";
  rest.remove_prefix(4);
  EXPECT_EQ(takeString(rest), blob);
  EXPECT_EQ(takeString(rest), "k0@test");
  EXPECT_TRUE(rest.empty());

  const std::string data = "session id and user-auth request";
  ASSERT_TRUE(sendBytes(end_.get(), frame(signRequest(blob, data))));
  const auto signature = readMessage(end_.get());
  ASSERT_TRUE(signature);
  std::string_view sig = *signature;
  ASSERT_EQ(sig.substr(0, 1), "\x0e");
  sig.remove_prefix(1);
  const std::string sigBlob = takeString(sig);
  EXPECT_TRUE(verifyEd25519(blob, data, sigBlob)) << "the agent's signature verifies with the key";
  EXPECT_FALSE(verifyEd25519(blob, data + "x", sigBlob));

  // One signing request per proxy: a second one is refused without asking
  // the agent.
  ASSERT_TRUE(sendBytes(end_.get(), frame(signRequest(blob, data))));
  EXPECT_EQ(readMessage(end_.get()), std::optional<std::string>("\x05"));

  end_.reset();
  const Error proxyErr = conn.stopProxy();
  EXPECT_EQ(proxyErr.message(), "agent proxy: refused a second signing request");

  EXPECT_FALSE(conn.close());
  EXPECT_FALSE(conn);
  EXPECT_EQ(openDescriptorCount(), before_ - 1);
  EXPECT_EQ(conn.close().message(), "agent connection already closed");
}

TEST_F(AgentTest, ProxyRefusesOtherKeysAndOtherRequests) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  ASSERT_NO_FATAL_FAILURE(makeSigner(20s));
  auto& [signer, conn] = *made_;
  ASSERT_NO_FATAL_FAILURE(startProxy());

  // A key the proxy does not offer, then a request type it does not serve.
  std::string otherBlob;
  putString(otherBlob, "ssh-ed25519");
  putString(otherBlob, std::string(32, '\x01'));
  ASSERT_TRUE(sendBytes(end_.get(), frame(signRequest(otherBlob, "data"))));
  EXPECT_EQ(readMessage(end_.get()), std::optional<std::string>("\x05"));
  ASSERT_TRUE(sendBytes(end_.get(), frame("\x12")));  // remove all identities
  EXPECT_EQ(readMessage(end_.get()), std::optional<std::string>("\x05"));

  // Our own public key still signs afterwards.
  ASSERT_TRUE(sendBytes(end_.get(), frame(signRequest(agent_.publicKeyBlob("k0"), "data"))));
  const auto reply = readMessage(end_.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, 1), "\x0e");

  end_.reset();
  EXPECT_EQ(conn.stopProxy().message(), "agent proxy: refused a signing request for another key");
  EXPECT_FALSE(conn.close());
  EXPECT_EQ(openDescriptorCount(), before_ - 1);
}

TEST_F(AgentTest, TimeoutOfZeroOrLessArmsThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  for (const Duration timeout : {Duration(0), Duration(-5s), Duration(-1)}) {
    SCOPED_TRACE(timeout.count());
    const Deadline before = MonoClock::now();
    auto made = agentSignerWithTimeout(agent_.connect(), timeout);
    const Deadline after = MonoClock::now();
    ASSERT_TRUE(made) << made.error().message();
    auto& [signer, conn] = *made;
    EXPECT_EQ(defaultTimeout, 30s);
    EXPECT_GE(conn.deadline(), before + 30s);
    EXPECT_LE(conn.deadline(), after + 30s);
    EXPECT_FALSE(conn.close());
  }
  // An absurd time-out saturates instead of wrapping into the past.
  {
    auto made = agentSignerWithTimeout(agent_.connect(), Duration::max());
    ASSERT_TRUE(made) << made.error().message();
    auto& [signer, conn] = *made;
    EXPECT_EQ(conn.deadline(), Deadline::max());
  }
  // A given time-out is used as it is.
  const Deadline before = MonoClock::now();
  auto made = agentSignerWithTimeout(agent_.connect(), 7s);
  ASSERT_TRUE(made) << made.error().message();
  auto& [signer, conn] = *made;
  EXPECT_GE(conn.deadline(), before + 7s);
  EXPECT_LE(conn.deadline(), MonoClock::now() + 7s);
}

TEST_F(AgentTest, ProxyShutsThePairDownWhenTheDeadlinePasses) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  ASSERT_NO_FATAL_FAILURE(makeSigner(3s));
  auto& [signer, conn] = *made_;
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ASSERT_TRUE(sendBytes(end_.get(), frame("\x0b")));
  ASSERT_TRUE(readMessage(end_.get()));

  // After the deadline the proxy has hung up: a signing request gets no
  // answer, and the proxy reports a time-out.
  std::this_thread::sleep_until(conn.deadline() + 100ms);
  (void)sendBytes(end_.get(), frame(signRequest(agent_.publicKeyBlob("k0"), "late")));
  EXPECT_EQ(readMessage(end_.get()), std::nullopt);
  const Error proxyErr = conn.stopProxy();
  EXPECT_EQ(proxyErr.message(), "agent proxy: " + Error::fromErrno(ETIMEDOUT).message());
  EXPECT_TRUE(errorIsErrno(proxyErr, ETIMEDOUT));

  // A proxy asked for after the deadline is refused outright.
  auto late = conn.startProxy(Deadline::max());
  EXPECT_FALSE(late);
  EXPECT_TRUE(errorIsErrno(late.error(), ETIMEDOUT));

  end_.reset();
  EXPECT_FALSE(conn.close());
  EXPECT_EQ(openDescriptorCount(), before_ - 1);
}

TEST_F(AgentTest, ClosingTheConnectionEndsARunningProxy) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  ASSERT_NO_FATAL_FAILURE(makeSigner(20s));
  auto& [signer, conn] = *made_;
  ASSERT_NO_FATAL_FAILURE(startProxy());
  auto second = conn.startProxy(Deadline::max());
  EXPECT_EQ(second.error().message(), "agent proxy: already running");

  EXPECT_FALSE(conn.close());
  EXPECT_EQ(readMessage(end_.get()), std::nullopt) << "the library's end sees the proxy hang up";
  end_.reset();
  EXPECT_EQ(openDescriptorCount(), before_ - 1);
  // The signer outlives the connection but can no longer reach the agent.
  auto after = conn.startProxy(Deadline::max());
  EXPECT_FALSE(after);
}

TEST_F(AgentTest, CancellationEndsTheProxy) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  auto cancel = Context::withCancel();
  ASSERT_TRUE(cancel) << cancel.error().message();
  ASSERT_NO_FATAL_FAILURE(makeSigner(20s));
  auto& [signer, conn] = *made_;
  ASSERT_NO_FATAL_FAILURE(startProxy(*cancel));
  ASSERT_TRUE(sendBytes(end_.get(), frame("\x0b")));
  ASSERT_TRUE(readMessage(end_.get()));

  // The proxy reports the context's own reason.
  cancel->cancel(Error::fromErrno(ECANCELED));
  EXPECT_EQ(readMessage(end_.get()), std::nullopt);
  const Error proxyErr = conn.stopProxy();
  EXPECT_EQ(proxyErr.message(), "agent proxy: " + Error::fromErrno(ECANCELED).message());
  EXPECT_TRUE(errorIsErrno(proxyErr, ECANCELED));
  end_.reset();
  EXPECT_FALSE(conn.close());
  EXPECT_EQ(openDescriptorCount(), before_ - 1) << "all but the inherited descriptor";
}

// --- refusals ----------------------------------------------------------------

TEST_F(AgentTest, AgentMustHoldExactlyOneKey) {
  ASSERT_NO_FATAL_FAILURE(startAgent(0));
  struct Case {
    int keys;          // keys the agent holds
    const char* want;  // the whole error text
  };
  const Case cases[] = {
      {0, "kx-ssh: agent must hold exactly one key, got 0"},
      {2, "kx-ssh: agent must hold exactly one key, got 2"},
  };
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    for (; held < c.keys; ++held) ASSERT_TRUE(agent_.addNewKey("k" + std::to_string(held)));
    const int inherited = agent_.connect();
    ASSERT_GE(inherited, 0);
    const int before = openDescriptorCount();
    auto made = agentSignerWithTimeout(inherited, 20s);
    const Error err = made.error();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(made) << "neither a signer nor a connection";
    EXPECT_FALSE(isOpen(inherited));
    EXPECT_EQ(openDescriptorCount(), before - 1);
  }
}

TEST_F(AgentTest, NumbersThatAreNoDescriptorTouchNothing) {
  struct Case {
    std::int64_t fd;   // the agentFD given
    std::string want;  // the whole error text
  };
  const Case cases[] = {
      {0, "kx-ssh: no agent fd"},
      {-1, "kx-ssh: no agent fd"},
      {INT64_MIN, "kx-ssh: no agent fd"},
      {static_cast<std::int64_t>(INT_MAX) + 1, "kx-ssh: bad agent fd 2147483648"},
      {std::int64_t{1} << 40, "kx-ssh: bad agent fd 1099511627776"},
      {INT64_MAX, "kx-ssh: bad agent fd 9223372036854775807"},
  };
  const bool stdinOpen = isOpen(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    const int before = openDescriptorCount();
    auto made = agentSignerWithTimeout(c.fd, 1s);
    const Error err = made.error();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(made) << "neither a signer nor a connection";
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(isOpen(0), stdinOpen);
  }
}

TEST_F(AgentTest, RegularFileIsNotASocket) {
  kxtest::ScratchDir dir;
  const int fd = ::open((dir / "plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int before = openDescriptorCount();
  auto made = agentSignerWithTimeout(fd, 1s);
  const Error err = made.error();
  EXPECT_EQ(err.message(), "kx-ssh: agent fd is not a socket: getsockopt kx-agent: " +
                               Error::fromErrno(ENOTSOCK).message());
  EXPECT_TRUE(errorIsErrno(err, ENOTSOCK));
  EXPECT_FALSE(made) << "neither a signer nor a connection";
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(openDescriptorCount(), before - 1);
}

TEST_F(AgentTest, NumberThatIsNotOpenJoinsTheCloseFailure) {
  const int fd = unusedNumber();
  ASSERT_GE(fd, 0);
  const int before = openDescriptorCount();
  auto made = agentSignerWithTimeout(fd, 1s);
  const Error err = made.error();
  const std::string ebadf = Error::fromErrno(EBADF).message();
  EXPECT_EQ(err.message(), "kx-ssh: agent fd is not a socket: dup kx-agent: " + ebadf +
                               "\nkx-ssh: close inherited agent fd: close kx-agent: " + ebadf);
  EXPECT_TRUE(errorIsErrno(err, EBADF));
  EXPECT_FALSE(made) << "neither a signer nor a connection";
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(AgentTest, TcpSocketIsNotAUnixSocket) {
  const int listener = kxtest::cloexecSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = kxtest::cloexecSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  const int before = openDescriptorCount();
  auto made = agentSignerWithTimeout(client, 1s);
  const Error err = made.error();
  EXPECT_EQ(err.message(), "kx-ssh: agent fd is not a unix socket");
  EXPECT_FALSE(made) << "neither a signer nor a connection";
  // Both the inherited descriptor and its duplicate are closed.
  EXPECT_FALSE(isOpen(client));
  EXPECT_EQ(openDescriptorCount(), before - 1);
  ::close(accepted);
  ::close(listener);
}

TEST_F(AgentTest, SilentAgentTimesOutWhateverItsSocketType) {
  // A Unix-domain socket passes the family check whatever its type; an agent
  // that never answers ends the listing at the deadline.
  struct Case {
    int type;          // socket type of the pair
    const char* name;  // for the trace
  };
  const Case cases[] = {{SOCK_STREAM, "stream"}, {SOCK_DGRAM, "datagram"}, {SOCK_SEQPACKET, "seqpacket"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair pair = socketPair(c.type);
    if (pair.ours < 0 && c.type != SOCK_STREAM) {
      // Not every system offers every type for Unix-domain sockets.
      std::printf("no %s Unix-domain socket pair here; case skipped\n", c.name);
      continue;
    }
    ASSERT_GE(pair.ours, 0);
    const int before = openDescriptorCount();
    const auto start = MonoClock::now();
    auto made = agentSignerWithTimeout(pair.ours, 300ms);
    const Error err = made.error();
    EXPECT_GE(MonoClock::now() - start, 300ms);
    EXPECT_EQ(err.message(), "kx-ssh: agent offered no signer: read agent reply: " +
                                 Error::fromErrno(ETIMEDOUT).message());
    EXPECT_TRUE(errorIsErrno(err, ETIMEDOUT));
    EXPECT_FALSE(made) << "neither a signer nor a connection";
    EXPECT_FALSE(isOpen(pair.ours));
    EXPECT_EQ(openDescriptorCount(), before - 1);
    ::close(pair.peer);
  }
}

TEST_F(AgentTest, ASilentAgentsListingEndsWithTheContext) {
  // Long before the deadline; the context's error is the cause, and nothing
  // stays open.
  const Pair pair = socketPair(SOCK_STREAM);
  ASSERT_GE(pair.ours, 0);
  auto ctx = Context::withCancel();
  ASSERT_TRUE(ctx);
  const Error reason = Error::withCauses("caller gave up", {ErrCanceled});
  std::thread canceller([c = *ctx, reason] {
    std::this_thread::sleep_for(200ms);
    c.cancel(reason);
  });
  const int before = openDescriptorCount();
  auto made = agentSignerWithTimeout(pair.ours, 30s, {}, *ctx);
  canceller.join();
  const Error err = made.error();
  EXPECT_EQ(err.message(), "kx-ssh: agent offered no signer: caller gave up");
  EXPECT_TRUE(errorIs(err, reason));
  EXPECT_FALSE(errorIsErrno(err, ETIMEDOUT));
  EXPECT_FALSE(made) << "neither a signer nor a connection";
  EXPECT_FALSE(isOpen(pair.ours));
  EXPECT_EQ(openDescriptorCount(), before - 1);
  ::close(pair.peer);
}

TEST_F(AgentTest, TricklingAgentCannotStretchTheDeadline) {
  // Every byte arrives well before the deadline; the announced reply would
  // take half an hour. Waits are measured against the one deadline, not
  // restarted by each byte.
  const Pair pair = socketPair(SOCK_STREAM);
  ASSERT_GE(pair.ours, 0);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    std::string header;
    putU32(header, 100000);
    if (!sendBytes(pair.peer, header)) return;
    while (!stop && sendBytes(pair.peer, "\x0c")) std::this_thread::sleep_for(20ms);
  });
  const int before = openDescriptorCount();
  const auto start = MonoClock::now();
  auto made = agentSignerWithTimeout(pair.ours, 500ms);
  const Error err = made.error();
  const auto took = MonoClock::now() - start;
  stop = true;
  trickler.join();
  EXPECT_EQ(err.message(),
            "kx-ssh: agent offered no signer: read agent reply: " + Error::fromErrno(ETIMEDOUT).message());
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 20s) << "the trickle kept the listing alive";
  EXPECT_FALSE(made) << "neither a signer nor a connection";
  EXPECT_EQ(openDescriptorCount(), before - 1);
  ::close(pair.peer);
}

TEST_F(AgentTest, AReplyWaitingAfterTheDeadlineIsATimeOut) {
  // The agent's listing of one good key is already waiting on the socket,
  // and the socket takes the request at once; but the deadline has passed
  // before the first wait. A wait that looked at the socket before the
  // clock would find it ready both ways and hand out a signer.
  kxtest::ScratchDir dir;
  ASSERT_TRUE(kxtest::makeKeyPair((dir / "k"), "ed25519", "waiting"));
  const std::string blob = kxtest::readPublicKeyBlob((dir / "k.pub"));
  ASSERT_FALSE(blob.empty());
  const std::string listing = oneKeyListing(blob, "waiting");
  const Pair pair = socketPair(SOCK_STREAM);
  ASSERT_GE(pair.ours, 0);
  ASSERT_TRUE(sendBytes(pair.peer, frame(listing)));
  const int before = openDescriptorCount();
  auto made = agentSignerWithTimeout(pair.ours, 1ns);
  const Error err = made.error();
  EXPECT_EQ(err.message(),
            "kx-ssh: agent offered no signer: send agent request: " + Error::fromErrno(ETIMEDOUT).message());
  EXPECT_TRUE(errorIsErrno(err, ETIMEDOUT));
  EXPECT_FALSE(made) << "neither a signer nor a connection";
  EXPECT_EQ(openDescriptorCount(), before - 1);
  ::close(pair.peer);
}

TEST_F(AgentTest, BrokenListingsOfferNoSigner) {
  std::string unknownKey(1, '\x0c');
  putU32(unknownKey, 1);
  std::string fooBlob;
  putString(fooBlob, "ssh-foo");
  putString(fooBlob, "key");
  putString(unknownKey, fooBlob);
  putString(unknownKey, "comment");
  std::string shortCount(1, '\x0c');
  putU32(shortCount, 3);
  putString(shortCount, fooBlob);
  putString(shortCount, "only one");
  std::string oversized;
  putU32(oversized, maxAgentReplyBytes + 1);

  struct Case {
    const char* name;
    std::string reply;  // bytes the scripted agent has sent before it is asked
    bool hangUp;        // the scripted agent closes its end first
    std::string want;   // the whole error text
  };
  const Case cases[] = {
      {"failure", frame("\x05"), false, "kx-ssh: agent offered no signer: the agent answered with a failure"},
      {"wrong type", frame("\x06"), false, "kx-ssh: agent offered no signer: unexpected agent reply type 6"},
      {"too long", oversized, false,
       "kx-ssh: agent offered no signer: read agent reply: "
       "message of 262145 bytes exceeds the limit of 262144"},
      {"count beyond entries", frame(shortCount), false,
       "kx-ssh: agent offered no signer: malformed agent reply"},
      {"unknown key type", frame(unknownKey), false,
       "kx-ssh: agent offered no signer: agent key type \"ssh-foo\" is not supported"},
      {"hang-up", "", true,
       "kx-ssh: agent offered no signer: send agent request: " + Error::fromErrno(EPIPE).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair pair = socketPair(SOCK_STREAM);
    ASSERT_GE(pair.ours, 0);
    ASSERT_TRUE(sendBytes(pair.peer, c.reply));
    if (c.hangUp) ::close(pair.peer);
    const int before = openDescriptorCount();
    auto made = agentSignerWithTimeout(pair.ours, 10s);
    const Error err = made.error();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(made) << "neither a signer nor a connection";
    EXPECT_EQ(openDescriptorCount(), before - 1);
    if (!c.hangUp) ::close(pair.peer);
  }
}

// A scripted agent that lists one key and then never answers, or refuses,
// the signing request that the proxy forwards.
TEST_F(AgentTest, ProxyReportsAnAgentThatDoesNotSign) {
  kxtest::ScratchDir dir;
  ASSERT_TRUE(kxtest::makeKeyPair((dir / "k"), "ed25519", "scripted"));
  const std::string blob = kxtest::readPublicKeyBlob((dir / "k.pub"));
  ASSERT_FALSE(blob.empty());
  const std::string listing = oneKeyListing(blob, "scripted");

  struct Case {
    const char* name;
    std::string signReply;  // what the agent answers to the signing request; empty: nothing
    std::string want;       // the proxy's error
  };
  const Case cases[] = {
      {"silent", "", "agent proxy: read agent reply: " + Error::fromErrno(ETIMEDOUT).message()},
      {"refuses", frame("\x05"), "agent proxy: the agent refused to sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair pair = socketPair(SOCK_STREAM);
    ASSERT_GE(pair.ours, 0);
    ASSERT_TRUE(sendBytes(pair.peer, frame(listing)));
    const int before = openDescriptorCount();
    auto made = agentSignerWithTimeout(pair.ours, 2s);
    ASSERT_TRUE(made) << made.error().message();
    auto& [signer, conn] = *made;
    ASSERT_TRUE(readMessage(pair.peer));  // the listing request
    auto end = conn.startProxy(Deadline::max());
    ASSERT_TRUE(end) << end.error().message();
    if (!c.signReply.empty()) {
      ASSERT_TRUE(sendBytes(pair.peer, c.signReply));
    }

    ASSERT_TRUE(sendBytes(end->get(), frame(signRequest(blob, "to sign", 0))));
    const auto forwarded = readMessage(pair.peer);
    EXPECT_EQ(forwarded, std::optional<std::string>(signRequest(blob, "to sign", 0)));
    const auto reply = readMessage(end->get());
    if (c.signReply.empty()) {
      EXPECT_EQ(reply, std::nullopt) << "hung up at the deadline";
    } else {
      EXPECT_EQ(reply, std::optional<std::string>("\x05"));
    }
    end->reset();
    const Error proxyErr = conn.stopProxy();
    EXPECT_EQ(proxyErr.message(), c.want);
    // A reply still owed by the agent would answer the next request, so a
    // broken-off exchange leaves the connection unusable for signing.
    auto again = conn.startProxy(Deadline::max());
    if (c.signReply.empty()) {
      EXPECT_EQ(again.error().message(), "agent proxy: an earlier request to the agent broke off");
    } else {
      ASSERT_TRUE(again) << again.error().message();
      again->reset();
    }
    (void)conn.stopProxy();
    EXPECT_FALSE(conn.close());
    EXPECT_EQ(openDescriptorCount(), before - 1);
    ::close(pair.peer);
  }
}

TEST_F(AgentTest, CloseAgentOnErrorJoinsACloseFailure) {
  ASSERT_NO_FATAL_FAILURE(startAgent(1));
  const Error primary = Error::make("kx-ssh: primary");

  auto made = agentSignerWithTimeout(agent_.connect(), 20s);
  ASSERT_TRUE(made) << made.error().message();
  auto& [signer, conn] = *made;
  const Error clean = closeAgentOnError(conn, primary);
  EXPECT_EQ(clean.message(), "kx-ssh: primary");
  EXPECT_TRUE(errorIs(clean, primary));
  EXPECT_FALSE(conn);

  // Pull the descriptor away underneath the connection so its close fails.
  auto made2 = agentSignerWithTimeout(agent_.connect(), 20s);
  ASSERT_TRUE(made2) << made2.error().message();
  auto& [signer2, conn2] = *made2;
  ASSERT_EQ(::close(conn2.fd()), 0);
  const Error joined = closeAgentOnError(conn2, primary);
  EXPECT_EQ(joined.message(),
            "kx-ssh: primary\nkx-ssh: close agent socket: " + Error::fromErrno(EBADF).message());
  EXPECT_TRUE(errorIs(joined, primary));
  EXPECT_TRUE(errorIsErrno(joined, EBADF));
}

}  // namespace
}  // namespace sshexec
