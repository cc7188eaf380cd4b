// An SSH server for tests that writes its own packets: for what a server
// built on libssh cannot be made to do, because libssh's server keeps one
// want-reply request in flight per channel and one per session, writes only
// well-formed requests, and refuses channel data after EOF. It speaks just
// enough of the protocol for one client (curve25519-sha256, an Ed25519 host
// key, aes128-ctr with hmac-sha2-256, any public key accepted, one session
// channel), then sends a script of packets exactly as given: requests with
// any payload, floods of requests whose answers it never reads, data after
// EOF. It serves one connection on 127.0.0.1 on a background thread of the
// test process until it is stopped.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

// One packet of a raw script. Channel packets go to the client's session
// channel.
struct RawPacket {
  enum class Kind {
    channelRequest,  // SSH_MSG_CHANNEL_REQUEST `name`, `wantReply`, then `bytes` as they are
    globalRequest,   // SSH_MSG_GLOBAL_REQUEST `name`, `wantReply`, then `bytes` as they are
    data,            // SSH_MSG_CHANNEL_DATA `bytes`
    extendedData,    // SSH_MSG_CHANNEL_EXTENDED_DATA, type 1 (standard error), `bytes`
    eof,             // SSH_MSG_CHANNEL_EOF
    exitStatus,      // "exit-status" `status`, no reply wanted
    close,           // SSH_MSG_CHANNEL_CLOSE
  };
  Kind kind = Kind::data;
  std::string name;
  bool wantReply = false;
  std::string bytes;
  std::uint32_t status = 0;

  static RawPacket channelRequest(std::string name, bool wantReply, std::string rest = {}) {
    return {Kind::channelRequest, std::move(name), wantReply, std::move(rest), 0};
  }
  static RawPacket globalRequest(std::string name, bool wantReply, std::string rest = {}) {
    return {Kind::globalRequest, std::move(name), wantReply, std::move(rest), 0};
  }
  static RawPacket out(std::string b) { return {Kind::data, {}, false, std::move(b), 0}; }
  static RawPacket err(std::string b) { return {Kind::extendedData, {}, false, std::move(b), 0}; }
  static RawPacket exitStatus(std::uint32_t code) { return {Kind::exitStatus, {}, false, {}, code}; }
  static RawPacket of(Kind k) { return {k, {}, false, {}, 0}; }
};

struct RawScript {
  // True: nothing more is read once the session channel is confirmed (the
  // exec request is never answered, what the client sends piles up unread)
  // and `packets` follow the confirmation at once. False: the exec request
  // is answered with success first, and after `packets` the server reads
  // (and drops) what the client sends until the connection ends.
  bool deafAfterOpen = false;
  std::vector<RawPacket> packets;
  // Sent again and again after `packets` until the link breaks or stop():
  // nothing when empty.
  std::vector<RawPacket> flood;
};

// SSH wire pieces for building request payloads by hand.
std::string rawU32(std::uint32_t v);
std::string rawString(const std::string& s);

// Thread-safety: start() and stop() belong to the test's thread; the
// observers may be read from any thread while the server runs.
class RawSshServer {
 public:
  explicit RawSshServer(RawScript script);
  ~RawSshServer();  // stop()
  RawSshServer(const RawSshServer&) = delete;
  RawSshServer& operator=(const RawSshServer&) = delete;

  // Makes the host key, listens and starts the serving thread.
  testing::AssertionResult start();
  // Ends the connection and joins the thread; harmless when not started.
  void stop();

  int port() const { return port_; }
  // Whether the exec request arrived (only a server that reads sees it).
  bool sawExecRequest() const { return sawExec_.load(); }
  // SSH_MSG_CHANNEL_FAILURE and SSH_MSG_REQUEST_FAILURE messages read from
  // the client so far.
  int channelFailures() const { return channelFailures_.load(); }
  int globalFailures() const { return globalFailures_.load(); }
  // Packets of the script and the flood written whole.
  std::uint64_t packetsSent() const { return packetsSent_.load(); }
  // Why the connection ended, when the server met something it did not
  // expect (empty otherwise).
  std::string problem() const;

 private:
  struct Connection;
  void serve();
  void note(const std::string& what);

  RawScript script_;
  int port_ = 0;
  int listenFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sawExec_{false};
  std::atomic<int> channelFailures_{0};
  std::atomic<int> globalFailures_{0};
  std::atomic<std::uint64_t> packetsSent_{0};

  mutable std::mutex mu_;  // guards liveFd_ and problem_
  int liveFd_ = -1;
  std::string problem_;
};

}  // namespace kxtest
