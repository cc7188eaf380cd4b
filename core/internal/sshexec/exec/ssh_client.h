// One libssh client session over a socket we dialed, driven non-blocking
// from the calling thread: its set-up with everything ambient switched off,
// the handshake with the host key checked at every key exchange, the session
// channel and its receive window, and the wait for the running command.
// Every wait polls the socket, a cancellation descriptor and a deadline; the
// socket stays non-blocking for the whole session, so no send or receive
// inside libssh can outwait them.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/unique_fd.h"
#include "sshexec/exec/channel_state.h"
#include "sshexec/keys/signer.h"
#include "sshexec/output/capture.h"
#include "sshexec/trust/hostkey.h"

namespace sshexec {

// The receive window the client grants the server for a command's output,
// and how much of it may be used before it is topped up again. Every byte is
// taken as it arrives (the capture keeps at most the output budget, the rest
// is only counted), so a window costs no memory; it only decides how much
// the server may send per round trip, which sets the pace over a long link.
inline constexpr std::uint32_t receiveWindowBytes = 32 * 1024 * 1024;
inline constexpr std::uint32_t windowTopUpBytes = 4 * 1024 * 1024;

// How much the client may hold unsent, on top of the command itself, while
// the server does not read: answers to its requests queue up for as long as
// it keeps sending them, so a server that stops reading but not talking
// would otherwise grow the helper's memory for the whole time limit (up to
// a day). Past it the run ends with ErrServerStoppedReading. A server that
// reads leaves the queue empty between our reads; the client itself sends
// little besides the command (window adjusts, answers). libssh's queue
// grows by doubling and is copied as it grows, so it costs up to about twice
// what it holds: half a MiB keeps the helper within about 1 MiB of a plain
// run's memory.
inline constexpr std::uint64_t maxUnsentBytes = 512 * 1024;

// The run ended because the server no longer read what the client sent
// while it went on sending requests; recognised also when wrapped.
inline const Error ErrServerStoppedReading = Error::make("the server stopped reading");

// Markers (see withMarker) of how a run ended early: the connection ended
// before the run was complete (ErrConnectionLost), or the server did not
// start the command: it refused the session or the exec request, or closed
// the channel instead of answering (ErrExecRefused).
inline const Error ErrConnectionLost = Error::make("connection lost");
inline const Error ErrExecRefused = Error::make("exec refused");

// Marks a failed handshake (key exchange, host key check, authentication;
// attached by connect) and a later key exchange whose host key was refused.
// What is known more precisely (a refused key, a host key refusal, a store
// failure) stays recognisable inside; a time-out and an ended context carry
// no marker.
inline const Error ErrProtocolFailure = Error::make("protocol failure");

// The host key check the SSH layer runs on every key exchange: (host
// identity, the peer's address, the presented key, the deadline that bounds
// any wait inside it). Success accepts the key; an error refuses it.
using HostKeyCallback =
    std::function<Error(std::string_view hostname, std::string_view remoteAddr, const HostKey& key, Deadline deadline)>;

// How the wait for a command ended.
enum class CommandEnd {
  complete,   // the run is complete: both streams arrived whole
  failed,     // the run failed; what was delivered before stays delivered
  timedOut,   // the timer ran out: KILL was sent and the connection closed
  canceled,   // the context ended: KILL was sent and the connection closed
  unwatched,  // the wait could not be set up; no request was sent
};

struct [[nodiscard]] CommandOutcome {
  CommandEnd end = CommandEnd::failed;
  Error err;  // why, with `failed` and `unwatched`; success otherwise
};

// The owner of one libssh client session and the state its callbacks fill.
// Not copyable or movable: libssh holds pointers to it. Destroying it closes
// the connection (see close). One thread at a time.
class SshClient {
 public:
  // `hostID` and `remote` are what the host key check is shown; `check` is
  // kept for every key exchange of the session.
  SshClient(std::string hostID, std::string remote, HostKeyCallback check);
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  ~SshClient();

  // Creates the session over `fd` (transferred) with everything ambient
  // switched off, offering `hostKeyAlgorithms` in that order; `label` is the
  // host name libssh is given.
  [[nodiscard]] Error setUp(UniqueFd fd, const std::string& label, const std::string& user,
                            const std::string& hostKeyAlgorithms);

  // Version exchange and key exchange, then the first host key check.
  // Every wait ends when `ctx` does. A time-out carries ErrWaitTimedOut; a
  // cancellation the context's error.
  [[nodiscard]] Error handshake(Deadline deadline, const Context& ctx);

  // Authenticates the handshaken session with `signer` (its one key),
  // bounded by `deadline` and ending when `ctx` ends. A re-key's host key
  // refused, or a failure inside a callback, while it ran wins over the
  // signer's own result. Errors: as Signer::authenticate's.
  [[nodiscard]] Error authenticate(const Signer& signer, Deadline deadline, const Context& ctx);

  // Opens the session channel, installs its callbacks and grants the full
  // receive window; every wait ends when `ctx` does. A time-out carries
  // ErrTimeout; a cancellation the context's error.
  [[nodiscard]] Error openSession(Deadline deadline, const Context& ctx);

  // Where the channel callbacks deliver each stream's output. The writers
  // must outlive every libssh call on this client, or close() must come
  // first: the client keeps only their addresses.
  void setWriters(streamWriter* out, streamWriter* err) noexcept {
    stdoutWriter_ = out;
    stderrWriter_ = err;
  }

  // Sends the exec request for `command` on the open session, then end of
  // input, and waits until the run is complete, `timer` runs out or `ctx`
  // ends. The run is complete once the channel's CLOSE arrived, or once its
  // EOF and an exit report (a status or a signal) both did, followed by a
  // short grace for the CLOSE. Output that follows the EOF is dropped. A
  // connection lost before the run is complete fails it, at once. More than
  // maxUnsentBytes (beyond the command) waiting to be sent fails it with
  // ErrServerStoppedReading. On the timer or the context, KILL is sent and
  // the connection closed. A re-key's host key refused at any time fails
  // the run.
  CommandOutcome execute(const std::string& command, Deadline timer, const Context& ctx);

  // How the command ended, as the server reported it (either may be absent).
  const std::optional<std::uint32_t>& exitStatus() const noexcept { return state_.exitStatus(); }
  const std::optional<std::string>& exitSignal() const noexcept { return state_.exitSignal(); }

  // Ends the connection: the channel is forgotten (its callbacks removed
  // first, so nothing calls back into us or into the writers any more), the
  // server is told goodbye and our socket is closed unless libssh has closed
  // it already. Idempotent; the destructor calls it.
  void close() noexcept;

 private:
  // The first key exchange's key, or a re-key's.
  Error checkHostKey(Deadline deadline);
  // A refusal of a re-key's host key, or a failure inside a callback, that
  // the current phase must act on.
  Error pendingFailure() const;

  // Whether enough of the window was used that it should be topped up.
  bool windowUsed() const noexcept { return receivedSinceTopUp_ >= windowTopUpBytes; }
  // Moves the run into its grace for the CLOSE, which ends at `graceEnd`:
  // closeGrace from now, never past `timer`.
  void startGrace(Deadline& graceEnd, Deadline timer) noexcept;
  // Grows the channel's receive window back to receiveWindowBytes.
  void topUpWindow() noexcept;
  // Asks the server to kill the command, and closes the connection.
  void kill() noexcept;
  // Puts O_NONBLOCK back on the session's socket if libssh took it away.
  Error keepNonBlocking() const;
  // An upper bound on the bytes libssh holds unsent (see the .cpp's
  // opening note); noteIfDrained re-bases it whenever libssh's queue is
  // seen empty.
  std::uint64_t unsentBound() const noexcept;
  void noteIfDrained() noexcept;
  // The failure of a run whose unsent bytes passed maxUnsentBytes plus
  // `allowance`, or success.
  Error checkUnsent(std::uint64_t allowance) noexcept;
  // libssh has closed the socket or seen the connection end.
  bool connectionGone() const noexcept;

  static void onConnectStatus(void* userdata, float status) noexcept;
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) noexcept;
  static void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) noexcept;
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                           void* userdata) noexcept;
  static void onEof(ssh_session, ssh_channel, void* userdata) noexcept;
  static void onClose(ssh_session, ssh_channel, void* userdata) noexcept;
  static int onUnaskedMessage(ssh_session, ssh_message, void*) noexcept;

  const std::string hostID_;
  const std::string remote_;
  const HostKeyCallback check_;

  ssh_session s_ = nullptr;
  UniqueFd unconnectedFd_;
  bool closed_ = false;
  ssh_callbacks_struct sessionCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
  ssh_channel channel_ = nullptr;

  bool firstKeyChecked_ = false;
  Deadline phaseDeadline_{};  // bounds the host key check of a re-key
  ChannelState state_;        // filled by the callbacks, driven by execute

  streamWriter* stdoutWriter_ = nullptr;  // not owned; see setWriters
  streamWriter* stderrWriter_ = nullptr;  // not owned; see setWriters
  std::uint64_t receivedSinceTopUp_ = 0;  // bytes of both streams since the window was last topped up

  // libssh's counters (installed by setUp, filled by libssh): bytes written
  // to the socket, and packets with their payload bytes handed to the
  // transport. The marks hold their values when libssh's queue was last
  // known empty (the identification line, written outside the packets,
  // counts as written before the first mark).
  ssh_counter_struct socketCounter_{};
  ssh_counter_struct packetCounter_{};
  std::uint64_t writtenMark_ = 0;
  std::uint64_t payloadMark_ = 0;
  std::uint64_t packetsMark_ = 0;
};

}  // namespace sshexec
