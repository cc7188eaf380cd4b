// The SSH session driver and run.
//
// libssh serves one session from one thread, so the whole run is one loop on
// the caller's thread instead of a command task and copying tasks: libssh is
// in non-blocking mode, each call that answers SSH_AGAIN is repeated after a
// poll(2) on the session's socket, the context's descriptor and the phase's
// deadline, and the running command is waited for with ssh_event_dopoll on
// the session plus the context's descriptor, bounded by the command timer.
// Output arrives through channel callbacks inside those calls; they hand
// every byte to the stream writers and always consume it all, so the server
// is never stalled by the budget.
//
// Host keys: libssh offers no hook that sees the key during a key exchange.
// The first key is checked right after ssh_connect returns (the exchange's
// signature is verified by then) and before any authentication. Every later
// exchange (a re-key, which libssh would otherwise accept with a different
// key) ends in connect_status_function(1.0); the key is checked again there,
// and a refusal is recorded and acted on by the loop, which tears the
// connection down. No exception leaves a callback: libssh is C.
#include "sshexec/exec/connection.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <system_error>

#include "sshexec/exec/dial.h"
#include "sshexec/base/io.h"
#include "sshexec/base/sshlib.h"
#include "sshexec/base/unique_fd.h"

namespace sshexec {
namespace {

// libssh's own default host key algorithms, in its order. Always set
// explicitly: left unset, libssh reads the user's and the system's
// known_hosts files to order them.
constexpr std::array<std::string_view, 8> defaultHostKeyAlgorithms = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
};

// How long a run whose EOF and exit report have arrived waits for the
// channel's CLOSE before it ends without it.
constexpr Duration closeGrace = std::chrono::seconds(1);

// Where libssh would look for the user's files (identities, known_hosts,
// config). A path under a non-directory: nothing can ever be found there, and
// setting it keeps libssh from asking the environment for a home directory.
constexpr const char* noSshDir = "/dev/null";

// An exception met inside a libssh callback, turned into an error text
// without allocating where allocation is what failed.
const char* exceptionText(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error&) {
    return "system error";
  } catch (...) {
    return "internal error";
  }
}

std::string libraryError(ssh_session s, const char* fallback) {
  const char* text = ssh_get_error(s);
  return text && *text ? text : fallback;
}

// Asks the kernel to acknowledge what arrives at once rather than after
// its delayed-acknowledgement timer (up to 40 ms on Linux). While the
// client waits for an answer it has nothing of its own to send, so an
// acknowledgement would wait out that timer; a server that holds its small
// answers until its last segment is acknowledged (OpenSSH does for sessions
// without a terminal: after authentication it sends its host keys and a
// debug message, then holds the channel-open confirmation behind them) would
// wait with it, on every connection. The mode lasts only a few segments, so
// it is asked for before every wait. Where the system has no such option,
// nothing changes.
void acknowledgeAtOnce(int fd) noexcept {
#ifdef TCP_QUICKACK
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
  (void)fd;
#endif
}

// One wait on the session's socket (see waitSession), acknowledging at once
// what arrives meanwhile.
ErrorOr<WaitEnd> waitSocket(ssh_session s, Deadline deadline, int cancelFd) {
  const int fd = ssh_get_fd(s);
  if (fd >= 0) acknowledgeAtOnce(fd);
  return waitSession(s, deadline, cancelFd);
}

// The owner of one libssh client session over our socket, with the state its
// callbacks fill. Not copyable or movable: libssh holds pointers to it.
class SshClient {
 public:
  SshClient(std::string hostID, std::string remote, const HostKeyCallback& check)
      : hostID_(std::move(hostID)), remote_(std::move(remote)), check_(check) {}
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  ~SshClient() {
    close();
    if (s_ != nullptr) ssh_free(s_);
  }

  // Creates the session over `fd` (transferred) with everything ambient
  // switched off, offering `hostKeyAlgorithms` in that order.
  Error setUp(UniqueFd fd, const std::string& label, const std::string& user, const std::string& hostKeyAlgorithms) {
    ensureSshLibrary();
    s_ = ssh_new();
    if (s_ == nullptr) return Error::make("cannot create an SSH session");
    // Ours until ssh_connect has taken it over.
    unconnectedFd_ = std::move(fd);
    const int raw = unconnectedFd_.get();
    const bool no = false;
    const int verbosity = SSH_LOG_NOLOG;
    const struct {
      ssh_options_e option;
      const void* value;
      const char* what;
    } options[] = {
        {SSH_OPTIONS_FD, &raw, "socket"},
        {SSH_OPTIONS_PROCESS_CONFIG, &no, "configuration processing"},
        {SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log level"},
        {SSH_OPTIONS_HOST, label.c_str(), "host"},
        {SSH_OPTIONS_USER, user.c_str(), "user"},
        {SSH_OPTIONS_SSH_DIR, noSshDir, "ssh directory"},
        {SSH_OPTIONS_KNOWNHOSTS, noSshDir, "known_hosts file"},
        {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, noSshDir, "global known_hosts file"},
        {SSH_OPTIONS_HOSTKEYS, hostKeyAlgorithms.c_str(), "host key algorithms"},
    };
    for (const auto& o : options) {
      if (ssh_options_set(s_, o.option, o.value) != SSH_OK) {
        return errorf("set %s: %s", o.what, libraryError(s_, "refused by the SSH library"));
      }
    }
    ssh_callbacks_init(&sessionCallbacks_);
    sessionCallbacks_.userdata = this;
    sessionCallbacks_.connect_status_function = &SshClient::onConnectStatus;
    if (ssh_set_callbacks(s_, &sessionCallbacks_) != SSH_OK) {
      return Error::make("cannot install the session callbacks");
    }
    ssh_set_message_callback(s_, &SshClient::onUnaskedMessage, nullptr);
    ssh_set_blocking(s_, 0);
    return Error();
  }

  ssh_session session() const noexcept { return s_; }

  // Version exchange and key exchange, then the first host key check.
  // A time-out carries ETIMEDOUT; a cancellation ECANCELED.
  Error handshake(Deadline deadline, int cancelFd) {
    phaseDeadline_ = deadline;
    for (;;) {
      const int rc = ssh_connect(s_);
      // libssh takes the socket over in its first connect call and may close
      // it itself from then on, so it is never ours to close again. (Only a
      // failure to apply the options comes before the hand-over; the socket
      // then stays open until the process ends, which beats closing a number
      // that libssh may have closed and the system handed out again.)
      if (unconnectedFd_) (void)unconnectedFd_.release();
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) return errorf("key exchange: %s", libraryError(s_, "failed"));
      auto w = waitSocket(s_, deadline, cancelFd);
      if (!w) return errorf("key exchange: %w", w.error());
      if (*w == WaitEnd::timedOut) return errorf("key exchange: %w", Error::fromErrno(ETIMEDOUT));
      if (*w == WaitEnd::canceled) return errorf("key exchange: %w", Error::fromErrno(ECANCELED));
    }
    if (Error err = checkHostKey(deadline)) return err;
    firstKeyChecked_ = true;
    return Error();
  }

  // A refusal of a re-key's host key, or a failure inside a callback, that
  // the current phase must act on.
  Error pendingFailure() const {
    if (callbackFailure_ != nullptr) return errorf("internal failure in the SSH layer: %s", callbackFailure_);
    return rekeyErr_;
  }

  void setPhaseDeadline(Deadline d) noexcept { phaseDeadline_ = d; }

  // Opens the session channel and installs its callbacks.
  Error openSession(Deadline deadline, int cancelFd) {
    phaseDeadline_ = deadline;
    channel_ = ssh_channel_new(s_);
    if (channel_ == nullptr) return Error::make(libraryError(s_, "cannot create a channel"));
    for (;;) {
      const int rc = ssh_channel_open_session(channel_);
      if (Error err = pendingFailure()) return err;
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) return Error::make(libraryError(s_, "the server refused the session"));
      auto w = waitSocket(s_, deadline, cancelFd);
      if (!w) return w.error();
      if (*w == WaitEnd::timedOut) {
        return Error::withCauses("the server did not answer the session request within the time limit",
                                 {ErrTimeout});
      }
      if (*w == WaitEnd::canceled) return Error::fromErrno(ECANCELED);
    }
    ssh_callbacks_init(&channelCallbacks_);
    channelCallbacks_.userdata = this;
    channelCallbacks_.channel_data_function = &SshClient::onData;
    channelCallbacks_.channel_eof_function = &SshClient::onEof;
    channelCallbacks_.channel_exit_status_function = &SshClient::onExitStatus;
    channelCallbacks_.channel_exit_signal_function = &SshClient::onExitSignal;
    channelCallbacks_.channel_close_function = &SshClient::onClose;
    if (ssh_set_channel_callbacks(channel_, &channelCallbacks_) != SSH_OK) {
      return Error::make("cannot install the channel callbacks");
    }
    // Sent before the exec request, in the same flight: the command's
    // output never waits for a window adjust of ours.
    topUpWindow();
    return Error();
  }

  // Whether enough of the window was used that it should be topped up.
  bool windowUsed() const noexcept { return receivedSinceTopUp_ >= windowTopUpBytes; }

  // Grows the channel's receive window back to receiveWindowBytes. libssh
  // opens channels with 64,000 bytes and, when data is taken through
  // callbacks, tops up to only about 1.25 MB: over a long link that, not the
  // link, would set the pace. Its public way to grow a window is a read that
  // asks for that many bytes: the read first adjusts the window to the size
  // asked for, then hands out what the channel buffer holds. onData consumes
  // every byte, so that buffer is empty; it is checked first all the same,
  // so that the read can never copy more than `none` holds. The read waits
  // for nothing (time-out 0).
  void topUpWindow() noexcept {
    receivedSinceTopUp_ = 0;
    if (channel_ == nullptr || channelEof_ || channelClosed_) return;
    if (ssh_channel_poll(channel_, 0) != 0) return;  // bytes buffered, EOF or an error
    char none[1];
    (void)ssh_channel_read_timeout(channel_, none, receiveWindowBytes, 0, 0);
  }

  ssh_channel channel() const noexcept { return channel_; }

  // Where the channel callbacks deliver output.
  void setWriters(streamWriter* out, streamWriter* err) noexcept {
    stdoutWriter_ = out;
    stderrWriter_ = err;
  }

  bool closedByPeer() const noexcept { return channelClosed_; }
  bool eofFromPeer() const noexcept { return channelEof_; }
  // The server reported how the command ended (a status or a signal).
  bool exitReported() const noexcept { return exitStatus_.has_value() || exitSignal_.has_value(); }
  const std::optional<std::uint32_t>& exitStatus() const noexcept { return exitStatus_; }
  const std::optional<std::string>& exitSignal() const noexcept { return exitSignal_; }

  // Ends the connection: the channel is forgotten (its callbacks removed
  // first, so nothing calls back into us), the server is told goodbye and
  // our socket is closed unless libssh has closed it already. Idempotent.
  void close() noexcept {
    if (closed_ || s_ == nullptr) return;
    closed_ = true;
    if (channel_ != nullptr) {
      ssh_remove_channel_callbacks(channel_, &channelCallbacks_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    const int fd = ssh_get_fd(s_);
    ssh_disconnect(s_);
    // libssh never closes a socket handed over with SSH_OPTIONS_FD in
    // ssh_disconnect; when it closed it itself (on an error), ssh_get_fd was
    // already -1.
    if (fd >= 0) ::close(fd);
    unconnectedFd_.reset();
  }

 private:
  // The first key exchange's key, or a re-key's.
  Error checkHostKey(Deadline deadline) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s_, &raw) != SSH_OK || raw == nullptr) {
      return Error::make("the server presented no host key");
    }
    const SshKey key(raw);
    auto hostKey = HostKey::fromSshKey(key.get());
    if (!hostKey) return errorf("host key: %w", hostKey.error());
    return check_(hostID_, remote_, *hostKey, deadline);
  }

  static void onConnectStatus(void* userdata, float status) noexcept {
    auto* self = static_cast<SshClient*>(userdata);
    // 1.0 ends every key exchange; the first one is checked by handshake().
    if (status < 1.0f || !self->firstKeyChecked_ || self->rekeyErr_) return;
    try {
      if (Error err = self->checkHostKey(self->phaseDeadline_)) {
        self->rekeyErr_ = errorf("host key of the key re-exchange refused: %w", err);
      }
    } catch (...) {
      self->callbackFailure_ = exceptionText(std::current_exception());
    }
  }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) noexcept {
    auto* self = static_cast<SshClient*>(userdata);
    self->receivedSinceTopUp_ += len;
    streamWriter* w = isStderr ? self->stderrWriter_ : self->stdoutWriter_;
    // Once a re-key's host key is refused, nothing more from this peer is
    // kept or recorded; nothing a channel carries after its CLOSE counts.
    if (w != nullptr && !self->rekeyErr_ && !self->channelClosed_) {
      try {
        (void)w->Write(std::string_view(static_cast<const char*>(data), len));
      } catch (...) {
        self->callbackFailure_ = exceptionText(std::current_exception());
      }
    }
    // Always all of it: unconsumed bytes would hold back the window.
    return static_cast<int>(len);
  }

  static void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) noexcept {
    auto* self = static_cast<SshClient*>(userdata);
    if (!self->channelClosed_) self->exitStatus_ = static_cast<std::uint32_t>(status);
  }

  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                           void* userdata) noexcept {
    auto* self = static_cast<SshClient*>(userdata);
    if (self->channelClosed_) return;
    try {
      self->exitSignal_ = signal != nullptr ? signal : "";
    } catch (...) {
      self->callbackFailure_ = exceptionText(std::current_exception());
    }
  }

  static void onEof(ssh_session, ssh_channel, void* userdata) noexcept {
    static_cast<SshClient*>(userdata)->channelEof_ = true;
  }

  static void onClose(ssh_session, ssh_channel, void* userdata) noexcept {
    static_cast<SshClient*>(userdata)->channelClosed_ = true;
  }

  // Everything the server sends that the helper never asked for and libssh
  // leaves to the application: channel requests other than the exit
  // reports (x11-req, exec, env, break, unknown names), channel opens (x11,
  // agent, forwarded ports, sessions). Answering 1 makes libssh send its
  // default refusal (a failure where a reply is wanted, "administratively
  // prohibited" for an open) and free the message at once. Without this
  // callback libssh queues each one on the session, unanswered, until the
  // session is freed: memory without bound, and a server that waits for
  // its answer waits out the time limit.
  static int onUnaskedMessage(ssh_session, ssh_message, void*) noexcept { return 1; }

  const std::string hostID_;
  const std::string remote_;
  const HostKeyCallback& check_;

  ssh_session s_ = nullptr;
  UniqueFd unconnectedFd_;
  bool closed_ = false;
  ssh_callbacks_struct sessionCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
  ssh_channel channel_ = nullptr;

  bool firstKeyChecked_ = false;
  Deadline phaseDeadline_{};
  Error rekeyErr_;
  const char* callbackFailure_ = nullptr;  // a static text

  streamWriter* stdoutWriter_ = nullptr;
  streamWriter* stderrWriter_ = nullptr;
  std::optional<std::uint32_t> exitStatus_;
  std::optional<std::string> exitSignal_;
  bool channelEof_ = false;
  bool channelClosed_ = false;
  std::uint64_t receivedSinceTopUp_ = 0;  // bytes of both streams since the window was last topped up
};

// ssh_event over the session and the context's descriptor, removed and freed
// on every way out.
class CommandWait {
 public:
  CommandWait(ssh_session s, int ctxFd) : s_(s), ctxFd_(ctxFd), ev_(ssh_event_new()) {}
  ~CommandWait() {
    if (ev_ == nullptr) return;
    if (fdAdded_) ssh_event_remove_fd(ev_, ctxFd_);
    if (sessionAdded_) ssh_event_remove_session(ev_, s_);
    ssh_event_free(ev_);
  }
  CommandWait(const CommandWait&) = delete;
  CommandWait& operator=(const CommandWait&) = delete;

  Error setUp() {
    if (ev_ == nullptr) return Error::make("cannot create an event loop");
    if (ssh_event_add_session(ev_, s_) != SSH_OK) return Error::make("cannot watch the session");
    sessionAdded_ = true;
    if (ctxFd_ >= 0) {
      if (ssh_event_add_fd(ev_, ctxFd_, POLLIN, &CommandWait::onContext, this) != SSH_OK) {
        return Error::make("cannot watch the context");
      }
      fdAdded_ = true;
    }
    return Error();
  }

  // Waits up to `ms` for the session to move or the context to end, and
  // lets libssh process what arrived. False when libssh reports an error.
  bool poll(int ms) { return ssh_event_dopoll(ev_, ms) != SSH_ERROR; }
  bool contextEnded() const noexcept { return contextEnded_; }

 private:
  static int onContext(socket_t, int, void* userdata) noexcept {
    static_cast<CommandWait*>(userdata)->contextEnded_ = true;
    return 0;
  }

  ssh_session s_;
  int ctxFd_;
  ssh_event ev_;
  bool sessionAdded_ = false;
  bool fdAdded_ = false;
  bool contextEnded_ = false;
};

Error handshakeFailure(const std::string& hostID, const Error& err) {
  // A deadline that ran out, in the network (ETIMEDOUT) or in a lock wait
  // (ErrTimeout), is a time-out of the handshake.
  if (errorIsErrno(err, ETIMEDOUT) || errorIs(err, ErrTimeout)) {
    return errorf("sshexec: %w during handshake: %w", ErrTimeout, err);
  }
  return errorf("sshexec: handshake %s: %w", hostID, err);
}

// Whether libssh has seen the connection end (closed by the peer, or broken).
bool connectionEnded(ssh_session s) { return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }

Error contextError(const Context& ctx) {
  Error why = ctx.err();
  return why ? why : ErrCanceled;
}

}  // namespace

std::string hostKeyAlgorithmsPreferring(std::string_view recorded) {
  // Each key type a record can name, with the algorithms that show a key of
  // that type. RSA keys are recorded as "ssh-rsa" whatever signature the
  // exchange used.
  static constexpr std::pair<std::string_view, std::array<std::string_view, 2>> byKeyType[] = {
      {"ssh-ed25519", {"ssh-ed25519"}},
      {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}},
      {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
      {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
      {"sk-ssh-ed25519@openssh.com", {"sk-ssh-ed25519@openssh.com"}},
      {"sk-ecdsa-sha2-nistp256@openssh.com", {"sk-ecdsa-sha2-nistp256@openssh.com"}},
      {"ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256"}},
  };
  std::array<std::string_view, 2> first{};
  for (const auto& [keyType, algorithms] : byKeyType) {
    if (keyType == recorded) first = algorithms;
  }
  std::string list;
  const auto add = [&list](std::string_view name) {
    if (!list.empty()) list += ',';
    list += name;
  };
  for (std::string_view name : first) {
    if (!name.empty()) add(name);
  }
  for (std::string_view name : defaultHostKeyAlgorithms) {
    if (std::find(first.begin(), first.end(), name) == first.end()) add(name);
  }
  return list;
}

std::int64_t exitCodeForSignal(std::string_view signal) {
  static constexpr std::array<std::pair<std::string_view, int>, 11> numbers = {{
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8}, {"HUP", 1}, {"ILL", 4}, {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15},
  }};
  for (const auto& [name, number] : numbers) {
    if (name == signal) return 128 + number;
  }
  return 128;
}

std::int64_t exitCodeFor(const std::optional<std::uint32_t>& status, const std::optional<std::string>& signal) {
  if (status) return static_cast<std::int64_t>(*status);
  if (signal) return exitCodeForSignal(*signal);
  return -1;
}

RunOutcome run(const Context& ctx, const std::string& hostID, const clientConfig& cfg, std::string_view cmd,
               Duration timeout, const std::shared_ptr<cast>& rec, const AfterHandshake& afterHandshake) {
  // 1. Dial.
  auto dialed = dialTCP(ctx, hostID, deadlineAfter(MonoClock::now(), timeout));
  if (!dialed) {
    if (ctx.done()) return {std::nullopt, errorf("sshexec: %w during dial: %w", ErrTimeout, contextError(ctx))};
    return {std::nullopt, errorf("sshexec: dial %s: %w", hostID, dialed.error())};
  }

  // 2. The handshake deadline covers everything up to the return of the
  // after-authentication step.
  const Deadline handshakeDeadline = deadlineAfter(MonoClock::now(), timeout);

  // 3. An ending context breaks the handshake: every wait polls the
  // context's descriptor, and the hook shuts the socket down for whatever
  // would not look at it. The hook works on a duplicate, so it can never
  // touch a descriptor number that libssh has closed and the system reused.
  UniqueFd hookFd(::fcntl(dialed->fd.get(), F_DUPFD_CLOEXEC, 0));
  HookHandle stopHandshakeCancel;
  if (hookFd) {
    const int fd = hookFd.get();
    stopHandshakeCancel = ctx.onDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  }

  // 4. Handshake: session set-up, key exchange, host key check,
  // authentication. The recorded key's type is asked for first, so that a
  // server that holds several host keys shows the one on record.
  SshClient client(hostID, dialed->remote, cfg.hostKeyCallback);
  Error handshakeErr;
  std::string hostKeyAlgorithms = hostKeyAlgorithmsPreferring({});
  if (cfg.recordedKeyType) {
    auto recorded = cfg.recordedKeyType(handshakeDeadline);
    if (recorded) {
      hostKeyAlgorithms = hostKeyAlgorithmsPreferring(*recorded);
    } else {
      handshakeErr = recorded.error();
    }
  }
  if (!handshakeErr) handshakeErr = client.setUp(std::move(dialed->fd), dialed->host, cfg.user, hostKeyAlgorithms);
  if (!handshakeErr) handshakeErr = client.handshake(handshakeDeadline, ctx.fd());
  if (!handshakeErr) {
    handshakeErr = cfg.signer.authenticate(client.session(), handshakeDeadline, ctx.fd());
    if (Error failure = client.pendingFailure()) handshakeErr = failure;
  }

  // 5. The hook is gone before the duplicate is closed.
  (void)stopHandshakeCancel.stop();
  hookFd.reset();

  // 6. A context that ended wins over the handshake's own result.
  if (ctx.done()) {
    client.close();
    return {std::nullopt, errorf("sshexec: %w during handshake: %w", ErrTimeout, contextError(ctx))};
  }
  // 7.
  if (handshakeErr) {
    client.close();
    return {std::nullopt, handshakeFailure(hostID, handshakeErr)};
  }

  // 8. After authentication, still under the handshake deadline.
  if (afterHandshake) {
    if (Error err = afterHandshake(handshakeDeadline)) {
      client.close();
      return {std::nullopt, errorf("sshexec: commit authenticated host key: %w", err)};
    }
  }

  // 9.-11. Opening the session gets a bound of its own: a server that never
  // answers the channel open must not hold the helper forever.
  if (Error err = client.openSession(deadlineAfter(MonoClock::now(), timeout), ctx.fd())) {
    client.close();
    return {std::nullopt, errorf("sshexec: open session: %w", ctx.done() ? contextError(ctx) : err)};
  }

  // 12. Output: one budget, two writers, capture buffers. No standard input,
  // no pseudo-terminal, no environment.
  auto stdoutBuf = std::make_shared<captureSink>(maxCapturedOutputBytes);
  auto stderrBuf = std::make_shared<captureSink>(maxCapturedOutputBytes);
  auto budget = newOutputCap(maxCapturedOutputBytes);
  streamWriter stdoutWriter("o", rec, stdoutBuf, budget);
  streamWriter stderrWriter("o", rec, stderrBuf, budget);
  client.setWriters(&stdoutWriter, &stderrWriter);

  // 13.-14. The command timer starts with the exec request.
  const Deadline timer = deadlineAfter(MonoClock::now(), timeout);
  client.setPhaseDeadline(timer);
  CommandWait wait(client.session(), ctx.fd());
  if (Error err = wait.setUp()) {
    client.close();
    return {std::nullopt, errorf("sshexec: run: %w", err)};
  }

  const auto kill = [&] {
    // The signal asks nothing back; some servers ignore it, so the
    // connection is closed right after in any case.
    (void)ssh_channel_request_send_signal(client.channel(), "KILL");
    client.close();
  };

  // 15. Wait for the command's end, the timer or the context. The run is
  // complete once the channel's CLOSE arrived, or once its EOF and an exit
  // report (a status or a signal) both did: only then have both streams been
  // copied whole. An exit report alone says how the command ended, not that
  // its output has all been sent (a server may send it while output still
  // waits behind the window), so a connection lost before the run is
  // complete fails the run; it never passes for a success with part of the
  // output. `execSent` follows the exec request from SSH_AGAIN to its answer.
  bool execSent = false;
  const std::string command(cmd);
  Error failure;
  const auto complete = [&] { return client.closedByPeer() || (client.eofFromPeer() && client.exitReported()); };
  for (;;) {
    if (Error err = client.pendingFailure()) {
      failure = err;
      break;
    }
    if (!execSent) {
      // Sends the request, or collects its answer once it has arrived
      // (possibly together with the command's whole run).
      const int rc = ssh_channel_request_exec(client.channel(), command.c_str());
      if (rc == SSH_OK) {
        execSent = true;
        // The command reads end of input at once.
        if (ssh_channel_send_eof(client.channel()) == SSH_ERROR && !client.closedByPeer()) {
          failure = Error::make(libraryError(client.session(), "cannot send end of input"));
          break;
        }
        continue;
      }
      if (rc != SSH_AGAIN) {
        failure = errorf("exec request: %s", libraryError(client.session(), "refused"));
        break;
      }
      // Still unanswered, and no answer can come on a closed channel.
      if (client.closedByPeer()) {
        failure = Error::make("the server closed the channel before answering the exec request");
        break;
      }
    } else if (complete()) {
      break;
    } else if (client.windowUsed()) {
      client.topUpWindow();
    }
    if (wait.contextEnded() || ctx.done()) {
      kill();
      return {std::nullopt, errorf("sshexec: %w: %w", ErrTimeout, contextError(ctx))};
    }
    const int ms = pollMillisUntil(timer);
    if (ms == 0) {
      kill();
      return {std::nullopt, ErrTimeout};
    }
    if (!wait.poll(ms) || connectionEnded(client.session())) {
      if (Error err = client.pendingFailure()) {
        failure = err;
        break;
      }
      // A connection that ends after the run was complete (some network
      // devices drop TCP right after the exit report) loses nothing.
      if (execSent && complete()) break;
      failure = errorf("connection lost: %s", libraryError(client.session(), "closed by the server"));
      break;
    }
  }

  // EOF and the exit report arrived, CLOSE not yet: everything is in, so a
  // server that never closes the channel costs a short grace, not the rest
  // of the time limit. Whatever ends the grace (CLOSE, the grace, the
  // timer, the context, the connection), the result stands, unless a
  // re-key's host key was refused meanwhile.
  if (!failure && !client.closedByPeer()) {
    const Deadline grace = std::min(deadlineAfter(MonoClock::now(), closeGrace), timer);
    while (!client.closedByPeer() && !client.pendingFailure() && !wait.contextEnded() && !ctx.done()) {
      const int ms = pollMillisUntil(grace);
      if (ms == 0 || !wait.poll(ms) || connectionEnded(client.session())) break;
    }
    failure = client.pendingFailure();
  }

  // 16.-18.
  runResult out;
  out.rawStdout = stdoutWriter.n();
  out.rawStderr = stderrWriter.n();
  out.truncated = budget->isTruncated();
  const std::optional<std::uint32_t> status = client.exitStatus();
  const std::optional<std::string> signal = client.exitSignal();
  client.close();
  out.stdoutBytes = std::move(stdoutBuf->bytes);
  out.stderrBytes = std::move(stderrBuf->bytes);
  if (Error captureErr = joinErrors({stdoutWriter.err(), stderrWriter.err()})) {
    return {std::move(out), errorf("sshexec: capture output: %w", captureErr)};
  }
  if (failure) return {std::move(out), errorf("sshexec: run: %w", failure)};
  out.exit = exitCodeFor(status, signal);
  return {std::move(out), Error()};
}

}  // namespace sshexec
