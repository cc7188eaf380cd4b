// A scripted SSH server for tests of what a stock OpenSSH server cannot be
// made to do: end a command with only an exit signal or with nothing, start a
// re-key mid-command with another host key, stay silent after the TCP accept,
// never answer a channel open, send a command's end in any order, end the
// connection in any way at any step, send requests and channel opens nobody
// asked for. Built on libssh's server API, it runs on a background thread of
// the test process, listens on 127.0.0.1 on a free port and serves one
// connection at a time until it is stopped.
#pragma once

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"

namespace kxtest {

// What the server does with each connection it accepts.
enum class Behaviour {
  // The exec request is accepted; the server writes `stdoutBytes` and
  // `stderrBytes`, sends the exit signal `signal` when one is named, then
  // the exit status `exitStatus`, EOF and close.
  exitStatus,
  // As exitStatus, but sends only the exit signal `signal` (no status).
  exitSignalOnly,
  // As exitStatus, but sends neither a status nor a signal before closing.
  noExitStatus,
  // After the exec request the server writes rekeyBeforeOutput, then starts
  // a key exchange in which it presents its other host key (an ECDSA key
  // instead of the Ed25519 key of the first exchange), then writes
  // rekeyAfterOutput and ends with exit status 0.
  rekeyOtherHostKey,
  // As rekeyOtherHostKey, but the re-key presents the same Ed25519 key.
  rekeySameHostKey,
  // Accepts the TCP connection and never sends a byte, not even the SSH
  // identification string.
  silent,
  // Completes the handshake and any public-key authentication, then never
  // answers the session channel open.
  channelOpenUnanswered,
  // The exec request is accepted and the script's `steps` run in order.
  steps,
  // The server closes the session channel instead of answering the exec
  // request.
  closeBeforeExecReply,
  // The server answers the exec request with a failure.
  execRefused,
};

// One step of a Behaviour::steps script, run after the exec request was
// accepted. libssh's server sends EOF with CLOSE when none was sent, and
// writes no data after EOF: every script keeps data before EOF before CLOSE.
struct Step {
  enum class Kind {
    out,           // `bytes` on standard output (in as many packets as the window needs)
    err,           // `bytes` on standard error (extended data type 1)
    eof,           // the channel's EOF
    exitStatus,    // "exit-status" `count`
    exitSignal,    // "exit-signal" `bytes` (a name without "SIG")
    close,         // the channel's CLOSE (with EOF first when none was sent)
    pause,         // `count` ms of serving packets (window adjusts, answers)
    hold,          // nothing more: the connection stays open until stop()
    disconnect,    // SSH_MSG_DISCONNECT, then the socket is closed
    fin,           // the TCP connection closed with a FIN, no SSH goodbye
    reset,         // the TCP connection reset (RST)
    garbage,       // `count` random bytes written on the socket, then FIN
    breaks,        // `count` "break" channel requests, no reply wanted
    x11Opens,      // `count` x11 channel opens, each with a `size`-byte originator
    keepalives,    // `count` "keepalive@openssh.com" global requests
    ignores,       // `count` SSH_MSG_IGNORE messages of `size` bytes
    envRequest,    // one "env" channel request that wants a reply, waited for
    x11Request,    // one "x11-req" channel request that wants a reply, waited for
    noteWindow,    // the receive window the client grants right now, kept for notedWindows()
  };
  Kind kind = Kind::out;
  std::string bytes;
  int count = 0;
  std::size_t size = 0;

  static Step out(std::string b) { return {Kind::out, std::move(b), 0, 0}; }
  static Step err(std::string b) { return {Kind::err, std::move(b), 0, 0}; }
  static Step status(int code) { return {Kind::exitStatus, {}, code, 0}; }
  static Step signal(std::string name) { return {Kind::exitSignal, std::move(name), 0, 0}; }
  static Step pause(int ms) { return {Kind::pause, {}, ms, 0}; }
  static Step of(Kind k, int count = 0, std::size_t size = 0) { return {k, {}, count, size}; }
};

// Output the re-key behaviours write before and after the re-key.
inline constexpr const char* rekeyBeforeOutput = "before re-key\n";
inline constexpr const char* rekeyAfterOutput = "after re-key\n";

struct Script {
  Behaviour behaviour = Behaviour::exitStatus;
  int exitStatus = 0;       // exitStatus only
  std::string signal;       // exitSignalOnly, exitStatus: the name without "SIG", e.g. "TERM"
  std::string stdoutBytes;  // exitStatus, exitSignalOnly, noExitStatus
  std::string stderrBytes;  // the same
  std::vector<Step> steps;  // steps only

  static Script status(int code, std::string out = {}, std::string err = {}) {
    return {Behaviour::exitStatus, code, {}, std::move(out), std::move(err), {}};
  }
  static Script statusAndSignal(int code, std::string name) {
    return {Behaviour::exitStatus, code, std::move(name), {}, {}, {}};
  }
  static Script signalOnly(std::string name) {
    return {Behaviour::exitSignalOnly, 0, std::move(name), {}, {}, {}};
  }
  static Script of(Behaviour b) { return {b, 0, {}, {}, {}, {}}; }
  static Script of(std::vector<Step> steps) { return {Behaviour::steps, 0, {}, {}, {}, std::move(steps)}; }
};

// Thread-safety: start() and stop() belong to the test's thread; the
// observers (saw...(), execCommand()) may be read from any thread while the
// server runs.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ScriptedServer(Behaviour behaviour, std::string signal = {});
  // Stops the server: closes its listener and any connection it holds and
  // joins its thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Makes the host keys, listens and starts the serving thread.
  testing::AssertionResult start();
  // Ends every connection and joins the thread; harmless when not started.
  void stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>", the identity a client's known-hosts records use.
  std::string hostID() const { return "127.0.0.1:" + std::to_string(port_); }
  // The key text of the host key of the first key exchange:
  // "ssh-ed25519 <base64>", without a comment.
  const std::string& hostKeyLine() const { return hostKeyLine_; }
  // The key text of the key that rekeyOtherHostKey presents on the re-key.
  const std::string& otherHostKeyLine() const { return otherHostKeyLine_; }
  // Their OpenSSH SHA-256 fingerprints ("SHA256:..."), as libssh writes them.
  const std::string& hostKeyFingerprint() const { return hostKeyFP_; }
  const std::string& otherHostKeyFingerprint() const { return otherHostKeyFP_; }

  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  // Whether a session channel open arrived on any connection.
  bool sawChannelOpen() const { return sawChannelOpen_.load(); }
  // Whether an exec request arrived on any connection.
  bool sawExecRequest() const { return sawExec_.load(); }
  // The command of the last exec request.
  std::string execCommand() const;
  // The largest receive window the client had granted on a session channel
  // at any moment the server looked (after each packet it served and each
  // step), in bytes.
  std::uint32_t largestWindow() const { return largestWindow_.load(); }
  // How many want-reply requests of the script the client answered with a
  // failure, and how many x11 opens it refused.
  int refusedRequests() const { return refusedRequests_.load(); }
  int refusedOpens() const { return refusedOpens_.load(); }
  // The windows the noteWindow steps saw, in order.
  std::vector<std::uint32_t> notedWindows() const;

 private:
  void serve();
  void serveConnection(int fd);
  void serveSsh(int fd);
  // What the message callback of one connection leaves for the serving loop.
  struct ChannelDeleter {
    void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
  };
  struct ConnectionState {
    ScriptedServer* server = nullptr;
    std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelDeleter> channel;
    bool openIgnored = false;  // channelOpenUnanswered: the open was dropped
    bool execDone = false;     // the exec request was accepted
    bool execPending = false;  // ... and its script has yet to run
    bool ended = false;        // a step ended the connection on purpose
  };
  // libssh's callback for requests that the server callbacks leave: returns
  // 0 when it answered (or deliberately left unanswered) the request, 1 for
  // libssh's default refusal.
  static int onMessage(ssh_session s, ssh_message msg, void* userdata);
  // Answers an accepted exec request as the script says; false once the
  // script has ended the connection.
  bool runScript(ssh_session s, ConnectionState& state);
  // One step of a Behaviour::steps script; false once the connection is
  // gone (or deliberately ended) and nothing more can be sent.
  bool runStep(ssh_session s, ConnectionState& state, const Step& step);
  // Serves packets for `ms` milliseconds (or until stop()).
  void serveFor(ssh_session s, int ms);
  void noteWindow(ssh_channel chan);
  // Waits until stop() is called or `ms` milliseconds have passed.
  void waitForStop(int ms) const;
  // Keeps a duplicate of the connection's descriptor so that stop() can shut
  // the socket down under libssh's blocking calls; -1 clears it.
  void setLive(int dupFd);

  Script script_;
  ScratchDir dir_;
  std::string hostKeyLine_;
  std::string otherHostKeyLine_;
  std::string hostKeyFP_;
  std::string otherHostKeyFP_;
  int port_ = 0;
  ssh_bind bind_ = nullptr;  // owned; host keys loaded by start()
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::atomic<int> connections_{0};
  std::atomic<bool> sawChannelOpen_{false};
  std::atomic<bool> sawExec_{false};
  std::atomic<std::uint32_t> largestWindow_{0};
  std::atomic<int> refusedRequests_{0};
  std::atomic<int> refusedOpens_{0};

  mutable std::mutex mu_;  // guards command_, liveFd_ and notedWindows_
  std::string command_;
  int liveFd_ = -1;
  std::vector<std::uint32_t> notedWindows_;
  ssh_event event_ = nullptr;  // the serving loop's; only its thread uses it
};

}  // namespace kxtest
