// The SSH client session and the wait for its command.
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
//
// The socket stays non-blocking. libssh clears O_NONBLOCK when it first
// sees the socket connected (inside ssh_connect), after which its flush is
// one send() of everything queued: to a peer that has stopped reading, that
// send would wait until TCP gives up, inside our poll, past every deadline.
// The flag is put back after every ssh_connect call and checked before the
// command is sent. libssh sends only after poll(2) reported the socket
// writable and reads only after it reported it readable, so once the flag
// is back, neither can wait: a send takes what fits and leaves the rest
// queued for the next POLLOUT. The one stretch without the flag (between
// libssh clearing it and ssh_connect returning) writes only the version line
// and the first key exchange packet to a fresh, empty socket; a send time-out
// derived from the handshake deadline bounds it all the same.
//
// What the client holds unsent is bounded. A server that stops reading but
// goes on sending requests that want an answer (channel or global requests,
// channel opens, unknown messages) makes libssh queue an answer for each,
// for as long as it keeps sending. libssh tells only whether its queue is
// empty, not how much it holds, so the queue is measured with its counters:
// packets and payload bytes handed to the transport, bytes written to the
// socket. Each packet adds at most maxPacketOverheadBytes to its payload,
// so payload + overhead * packets - written, counted from the last moment
// the queue was seen empty, is never less than what it holds. The wait
// checks that bound after every libssh call that may have queued something;
// one call reads at most one socket buffer's worth (4 KiB) of requests, so
// the queue never holds more than the limit plus the answers to one read.
#include "sshexec/exec/ssh_client.h"

#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "sshexec/base/sshlib.h"

namespace sshexec {
namespace {

// How long a run whose EOF and exit report have arrived waits for the
// channel's CLOSE before it ends without it.
constexpr Duration closeGrace = std::chrono::seconds(1);

// Where libssh would look for the user's files (identities, known_hosts,
// config). A path under a non-directory: nothing can ever be found there, and
// setting it keeps libssh from asking the environment for a home directory.
constexpr const char* noSshDir = "/dev/null";

// The most a packet adds to its payload on the wire: the length (4) and
// padding length (1) fields, the padding (at least 4 bytes, up to the next
// multiple of the cipher block: at most 16 + 3), and the longest MAC libssh
// negotiates (hmac-sha2-512, 64 bytes). Compression is never switched on.
constexpr std::uint64_t maxPacketOverheadBytes = 4 + 1 + (16 + 3) + 64;

// The identification line ends with CR LF, which ssh_get_clientbanner leaves
// out.
constexpr std::uint64_t lineEndBytes = 2;

// Gives a blocking send on `fd` the time left to `deadline` at most (see
// the opening note: only the handshake's first packets can meet a blocking
// socket). A time-out of zero would mean none, so it is at least 1 ms.
void boundBlockingSends(int fd, Deadline deadline) noexcept {
  const int ms = std::max(pollMillisUntil(deadline), 1);
  timeval limit{};
  limit.tv_sec = ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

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
ErrorOr<WaitEnd> waitSocket(ssh_session s, Deadline deadline, const Context& ctx) {
  const int fd = ssh_get_fd(s);
  if (fd >= 0) acknowledgeAtOnce(fd);
  return waitSession(s, deadline, ctx);
}

// Whether libssh has seen the connection end (closed by the peer, or broken).
bool connectionEnded(ssh_session s) { return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }

// A request the server did not grant: refused, or lost with the connection,
// which the session's state tells apart.
Error notGranted(ssh_session s, Error err) {
  return withMarker(err, connectionEnded(s) ? ErrConnectionLost : ErrExecRefused);
}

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

}  // namespace

SshClient::SshClient(std::string hostID, std::string remote, HostKeyCallback check)
    : hostID_(std::move(hostID)), remote_(std::move(remote)), check_(std::move(check)) {}

SshClient::~SshClient() {
  close();
  if (s_ != nullptr) ssh_free(s_);
}

Error SshClient::setUp(UniqueFd fd, const std::string& label, const std::string& user,
                       const std::string& hostKeyAlgorithms) {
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
  // Filled by libssh from here on: they measure what it holds unsent.
  ssh_set_counters(s_, &socketCounter_, &packetCounter_);
  ssh_set_blocking(s_, 0);
  return Error();
}

Error SshClient::handshake(Deadline deadline, const Context& ctx) {
  phaseDeadline_ = deadline;
  if (unconnectedFd_) boundBlockingSends(unconnectedFd_.get(), deadline);
  for (;;) {
    const int rc = ssh_connect(s_);
    // libssh takes the socket over in its first connect call and may close
    // it itself from then on, so it is never ours to close again. (Only a
    // failure to apply the options comes before the hand-over; the socket
    // then stays open until the process ends, which beats closing a number
    // that libssh may have closed and the system handed out again.)
    if (unconnectedFd_) (void)unconnectedFd_.release();
    // libssh clears O_NONBLOCK in here once it sees the socket connected.
    if (Error err = keepNonBlocking()) return errorf("key exchange: %w", err);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return errorf("key exchange: %s", libraryError(s_, "failed"));
    auto w = waitSocket(s_, deadline, ctx);
    if (!w) return errorf("key exchange: %w", w.error());
    if (Error err = waitError(*w, ctx)) return errorf("key exchange: %w", err);
  }
  if (Error err = checkHostKey(deadline)) return err;
  firstKeyChecked_ = true;
  // The identification line went out through the socket but not as a
  // packet; nothing else did, and nothing was queued before it.
  if (const char* line = ssh_get_clientbanner(s_)) writtenMark_ = std::strlen(line) + lineEndBytes;
  return Error();
}

Error SshClient::keepNonBlocking() const {
  const int fd = ssh_get_fd(s_);
  if (fd < 0) return Error();  // closed by libssh: there is nothing to wait on
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errorf("socket flags: %w", Error::fromErrno(errno));
  if ((flags & O_NONBLOCK) != 0) return Error();
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errorf("socket flags: %w", Error::fromErrno(errno));
  return Error();
}

bool SshClient::connectionGone() const noexcept { return ssh_get_fd(s_) < 0 || connectionEnded(s_); }

std::uint64_t SshClient::unsentBound() const noexcept {
  const std::uint64_t packets = packetCounter_.out_packets - packetsMark_;
  const std::uint64_t queued = packetCounter_.out_bytes - payloadMark_ + maxPacketOverheadBytes * packets;
  const std::uint64_t written = socketCounter_.out_bytes - writtenMark_;
  return queued > written ? queued - written : 0;
}

void SshClient::noteIfDrained() noexcept {
  if ((ssh_get_status(s_) & SSH_WRITE_PENDING) != 0) return;
  writtenMark_ = socketCounter_.out_bytes;
  payloadMark_ = packetCounter_.out_bytes;
  packetsMark_ = packetCounter_.out_packets;
}

Error SshClient::checkUnsent(std::uint64_t allowance) noexcept {
  noteIfDrained();
  if (unsentBound() <= maxUnsentBytes + allowance) return Error();
  return errorf("%w: more than %d bytes wait to be sent", ErrServerStoppedReading, maxUnsentBytes);
}

Error SshClient::pendingFailure() const { return state_.failure(); }

Error SshClient::authenticate(const Signer& signer, Deadline deadline, const Context& ctx) {
  phaseDeadline_ = deadline;
  const Error err = signer.authenticate(s_, deadline, ctx);
  if (Error failure = pendingFailure()) return failure;
  return err;
}

Error SshClient::openSession(Deadline deadline, const Context& ctx) {
  phaseDeadline_ = deadline;
  channel_ = ssh_channel_new(s_);
  if (channel_ == nullptr) return Error::make(libraryError(s_, "cannot create a channel"));
  for (;;) {
    const int rc = ssh_channel_open_session(channel_);
    if (Error err = pendingFailure()) return err;
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return notGranted(s_, Error::make(libraryError(s_, "the server refused the session")));
    auto w = waitSocket(s_, deadline, ctx);
    if (!w) return w.error();
    // The exec call's own time-out: no network failure, the server simply
    // never answered.
    if (*w == WaitEnd::timedOut) {
      return Error::withCauses("the server did not answer the session request within the time limit",
                               {ErrTimeout});
    }
    if (Error err = waitError(*w, ctx)) return err;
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

// libssh opens channels with 64,000 bytes and, when data is taken through
// callbacks, tops up to only about 1.25 MB: over a long link that, not the
// link, would set the pace. Its public way to grow a window is a read that
// asks for that many bytes: the read first adjusts the window to the size
// asked for, then hands out what the channel buffer holds. onData consumes
// every byte, so that buffer is empty; it is checked first all the same,
// so that the read can never copy more than `none` holds. The read waits
// for nothing (time-out 0).
void SshClient::topUpWindow() noexcept {
  receivedSinceTopUp_ = 0;
  if (channel_ == nullptr || state_.eof() || state_.closed()) return;
  if (ssh_channel_poll(channel_, 0) != 0) return;  // bytes buffered, EOF or an error
  char none[1];
  (void)ssh_channel_read_timeout(channel_, none, receiveWindowBytes, 0, 0);
}

CommandOutcome SshClient::execute(const std::string& command, Deadline timer, const Context& ctx) {
  phaseDeadline_ = timer;
  // Whatever may wait in the queue for a while is sent without blocking.
  if (Error err = keepNonBlocking()) return {CommandEnd::unwatched, err};
  CommandWait wait(s_, ctx.fd());
  if (Error err = wait.setUp()) return {CommandEnd::unwatched, err};
  // The command's own packet may wait in the queue as long as the link is
  // slow; only what comes on top of it counts against the bound.
  const std::uint64_t commandAllowance = command.size() + maxPacketOverheadBytes;

  // One loop drives the run through its phases (see ChannelState): it
  // sends the exec request and collects its answer, waits for the run to be
  // complete, the timer or the context, and then waits a short grace for
  // the channel's CLOSE. An exit report alone says how the command ended,
  // not that its output has all been sent (a server may send it while
  // output still waits behind the window), so a connection lost before the
  // run is complete fails the run; it never passes for a success with part
  // of the output. Once in the grace, everything is in: whatever ends it
  // (CLOSE, the grace, the timer, the context, the connection, a server
  // that stopped reading) the result stands, unless a callback failed or a
  // re-key's host key was refused meanwhile.
  Deadline graceEnd{};
  for (;;) {
    if (Error err = pendingFailure()) return {CommandEnd::failed, err};
    const bool inGrace = state_.phase() == RunPhase::grace;
    if (Error err = checkUnsent(commandAllowance)) {
      if (inGrace) break;
      return {CommandEnd::failed, err};
    }
    switch (state_.phase()) {
      case RunPhase::requesting: {
        // Sends the request, or collects its answer once it has arrived
        // (possibly together with the command's whole run).
        const int rc = ssh_channel_request_exec(channel_, command.c_str());
        if (rc == SSH_OK) {
          state_.granted();
          // The command reads end of input at once.
          if (ssh_channel_send_eof(channel_) == SSH_ERROR && !state_.closed()) {
            return {CommandEnd::failed,
                    withMarker(Error::make(libraryError(s_, "cannot send end of input")), ErrConnectionLost)};
          }
          continue;
        }
        if (rc != SSH_AGAIN) {
          return {CommandEnd::failed, notGranted(s_, errorf("exec request: %s", libraryError(s_, "refused")))};
        }
        // Still unanswered, and no answer can come on a closed channel.
        if (state_.closed()) {
          return {CommandEnd::failed, Error::withCauses("the server closed the channel before answering the exec request",
                                                        {ErrExecRefused})};
        }
        break;
      }
      case RunPhase::running:
        if (state_.runComplete()) {
          if (state_.closed()) return {CommandEnd::complete, Error()};
          // EOF and the exit report arrived, CLOSE not yet: a server that
          // never closes the channel costs a short grace, not the rest of
          // the time limit.
          startGrace(graceEnd, timer);
          continue;
        }
        if (windowUsed()) topUpWindow();
        break;
      case RunPhase::grace:
        if (state_.closed()) return {CommandEnd::complete, Error()};
        break;
    }
    if (wait.contextEnded() || ctx.done()) {
      if (inGrace) break;
      kill();
      return {CommandEnd::canceled, Error()};
    }
    const int ms = pollMillisUntil(inGrace ? graceEnd : timer);
    if (ms == 0) {
      if (inGrace) break;
      kill();
      return {CommandEnd::timedOut, Error()};
    }
    // A socket libssh has closed is no longer in the wait (libssh takes it
    // out of the event when it closes it, for instance when the connection
    // ends during a window top-up), so the loss is looked for first: the
    // wait would otherwise sit on the context's descriptor until the timer.
    if (connectionGone() || !wait.poll(ms) || connectionEnded(s_)) {
      if (Error err = pendingFailure()) return {CommandEnd::failed, err};
      if (inGrace) break;
      // A connection that ends after the run was complete (some network
      // devices drop TCP right after the exit report) loses nothing: the
      // next round completes the run or starts its grace.
      if (state_.phase() == RunPhase::running && state_.runComplete()) {
        if (state_.closed()) return {CommandEnd::complete, Error()};
        startGrace(graceEnd, timer);
        continue;
      }
      return {CommandEnd::failed,
              withMarker(errorf("connection lost: %s", libraryError(s_, "closed by the server")), ErrConnectionLost)};
    }
  }
  // The grace ended without the CLOSE.
  if (Error err = pendingFailure()) return {CommandEnd::failed, err};
  return {CommandEnd::complete, Error()};
}

void SshClient::startGrace(Deadline& graceEnd, Deadline timer) noexcept {
  state_.startGrace();
  graceEnd = std::min(deadlineAfter(MonoClock::now(), closeGrace), timer);
}

void SshClient::kill() noexcept {
  // The signal asks nothing back and some servers ignore it; on those only
  // the end of the connection ends the command. So the close follows the
  // signal at once, here, and the client is closed when this returns
  // whatever its owner does next.
  (void)ssh_channel_request_send_signal(channel_, "KILL");
  close();
}

void SshClient::close() noexcept {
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

Error SshClient::checkHostKey(Deadline deadline) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s_, &raw) != SSH_OK || raw == nullptr) {
    return Error::make("the server presented no host key");
  }
  const SshKey key(raw);
  auto hostKey = HostKey::fromSshKey(key.get());
  if (!hostKey) return errorf("host key: %w", hostKey.error());
  return check_(hostID_, remote_, *hostKey, deadline);
}

void SshClient::onConnectStatus(void* userdata, float status) noexcept {
  auto* self = static_cast<SshClient*>(userdata);
  // 1.0 ends every key exchange; the first one is checked by handshake().
  if (status < 1.0f || !self->firstKeyChecked_ || self->state_.hostKeyRefused()) return;
  try {
    if (Error err = self->checkHostKey(self->phaseDeadline_)) {
      self->state_.refuseHostKey(
          withMarker(errorf("host key of the key re-exchange refused: %w", err), ErrProtocolFailure));
    }
  } catch (...) {
    self->state_.failInCallback(exceptionText(std::current_exception()));
  }
}

int SshClient::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) noexcept {
  auto* self = static_cast<SshClient*>(userdata);
  self->receivedSinceTopUp_ += len;
  streamWriter* w = isStderr ? self->stderrWriter_ : self->stdoutWriter_;
  // Once a re-key's host key is refused, nothing more from this peer is
  // kept or recorded; nothing a channel carries after its EOF (a server
  // that breaks the protocol) or its CLOSE counts, on either stream, so the
  // result does not depend on when the run was seen complete.
  if (w != nullptr && self->state_.acceptsOutput()) {
    try {
      (void)w->Write(std::string_view(static_cast<const char*>(data), len));
    } catch (...) {
      self->state_.failInCallback(exceptionText(std::current_exception()));
    }
  }
  // Always all of it: unconsumed bytes would hold back the window.
  return static_cast<int>(len);
}

void SshClient::onExitStatus(ssh_session, ssh_channel, int status, void* userdata) noexcept {
  static_cast<SshClient*>(userdata)->state_.sawExitStatus(static_cast<std::uint32_t>(status));
}

void SshClient::onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                             void* userdata) noexcept {
  auto* self = static_cast<SshClient*>(userdata);
  try {
    self->state_.sawExitSignal(signal);
  } catch (...) {
    self->state_.failInCallback(exceptionText(std::current_exception()));
  }
}

void SshClient::onEof(ssh_session, ssh_channel, void* userdata) noexcept {
  static_cast<SshClient*>(userdata)->state_.sawEof();
}

void SshClient::onClose(ssh_session, ssh_channel, void* userdata) noexcept {
  static_cast<SshClient*>(userdata)->state_.sawClose();
}

// Everything the server sends that the helper never asked for and libssh
// leaves to the application: channel requests other than the exit reports
// (x11-req, exec, env, break, unknown names), channel opens (x11, agent,
// forwarded ports, sessions). Answering 1 makes libssh send its default
// refusal (a failure where a reply is wanted, "administratively prohibited"
// for an open) and free the message at once. Without this callback libssh
// queues each one on the session, unanswered, until the session is freed:
// memory without bound, and a server that waits for its answer waits out
// the time limit.
int SshClient::onUnaskedMessage(ssh_session, ssh_message, void*) noexcept { return 1; }

}  // namespace sshexec
