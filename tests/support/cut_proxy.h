// A loopback TCP proxy that breaks the link at a chosen byte: it forwards
// every connection it accepts on 127.0.0.1 to a target port on 127.0.0.1,
// and once exactly N bytes have passed in one direction it cuts the link
// (FIN or reset) or stalls it. Without a fault, or when the session is
// shorter than N, it is a plain forwarder whose report gives the session's
// byte counts, so tests can measure a session first and then sweep N over it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sshexec/base/unique_fd.h"

namespace kxtest {

enum class LinkDirection { clientToServer, serverToClient };

enum class LinkFault {
  none,   // forward everything
  fin,    // close both sockets normally: each peer reads end of stream
  reset,  // close both sockets with SO_LINGER {1, 0}: each peer gets ECONNRESET
  stall,  // forward nothing more either way; both sockets stay open until stop()
};

std::string toString(LinkDirection direction);
std::string toString(LinkFault fault);

// What to do to every connection the proxy accepts.
struct CutPlan {
  LinkFault fault = LinkFault::none;
  LinkDirection direction = LinkDirection::serverToClient;
  // Bytes forwarded in `direction` before the fault; 0 applies it as soon
  // as the target has accepted the connection.
  std::uint64_t afterBytes = 0;
};

// One accepted connection. Byte counts are bytes handed to the receiving
// socket; a reset may still discard some of them before the peer reads
// them.
struct LinkReport {
  bool connected = false;  // the target accepted the proxy's connection
  bool faulted = false;    // the plan's fault was applied
  std::chrono::steady_clock::time_point faultedAt{};  // when it was applied
  std::uint64_t clientToServer = 0;
  std::uint64_t serverToClient = 0;
};

class CutProxy {
 public:
  CutProxy();
  ~CutProxy();  // stop()
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  // Listens on a free loopback port and serves each connection on a thread
  // of its own. Call once.
  testing::AssertionResult start(int targetPort, CutPlan plan = {});

  int port() const { return port_; }

  // Ends every link (closing the sockets normally where no fault did so)
  // and joins every thread. Prompt: no thread of the proxy blocks anywhere
  // but in a poll that also watches the stop signal. Idempotent.
  void stop();

  // One report per accepted connection, in the order they were accepted.
  // Thread-safe; final once stop() has returned.
  std::vector<LinkReport> links() const;

 private:
  struct Link;
  void acceptLoop();
  void serve(Link& link);
  void fault(Link& link, sshexec::UniqueFd& client, sshexec::UniqueFd& server);
  void count(Link& link, LinkDirection direction, std::size_t bytes);

  CutPlan plan_;
  int targetPort_ = 0;
  int port_ = 0;
  sshexec::UniqueFd listener_;
  // Closing the write end wakes every thread: the read end then polls as
  // readable (end of file) for all of them at once.
  sshexec::UniqueFd stopRead_;
  sshexec::UniqueFd stopWrite_;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards links_ and every Link's report
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace kxtest
