// The scripted SSH server.
//
// One thread accepts and serves the connections one after the other. Each
// connection is a blocking libssh session: the key exchange, then an event
// loop in which a server callback answers public-key authentication and a
// message callback the channel open and the exec request; the script runs
// from the loop, outside libssh's packet handling. Every blocking libssh call
// ends when stop() shuts the connection's socket down (through a duplicate
// descriptor this file owns, because libssh owns and may close the one it
// was given), and every other wait of the thread polls the stop pipe, so
// stop() always joins promptly.
//
// The re-key with another host key uses what libssh's server exposes: the
// session holds an Ed25519 and an ECDSA host key and offers only Ed25519 in
// the first key exchange; before the re-key it offers only ECDSA, so the
// client is shown another host key over the same connection. The re-key
// itself is the library's time-based one: a re-key time of one second, armed
// once the first output has gone out, makes the next packet start it.
#include "support/servers/scripted.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sshexec/base/sshlib.h"
#include "support/posix.h"
#include "support/ssh_agent.h"

namespace kxtest {
namespace {

// Upper bound of every wait of the serving thread that stop() does not end
// by itself; far above any client limit the tests use.
constexpr int maxWaitMs = 120 * 1000;
// libssh's bound on each of its blocking waits (seconds); stop() ends them
// earlier.
constexpr long sshWaitS = 120;
// How often the serving loop looks at its flags between packets.
constexpr int pollTickMs = 100;
constexpr const char* firstHostKeyAlgorithm = "ssh-ed25519";
constexpr const char* otherHostKeyAlgorithm = "ecdsa-sha2-nistp256";

// "<algorithm> <base64>" of an OpenSSH public key file, comment dropped.
std::string keyText(const std::string& pubPath) {
  std::ifstream in(pubPath);
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::string type, b64;
  fields >> type >> b64;
  if (type.empty() || b64.empty()) return {};
  return type + " " + b64;
}

// libssh's "SHA256:..." fingerprint of key text "<algorithm> <base64>".
std::string fingerprintOf(const std::string& text) {
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return {};
  const std::string type = text.substr(0, space);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(text.c_str() + space + 1, ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
    return {};
  }
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  std::string fp;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
    char* printed = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (printed != nullptr) fp = printed;
    ssh_string_free_char(printed);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return fp;
}

struct SessionDeleter {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

void writeAll(ssh_channel chan, const std::string& bytes, bool toStderr) {
  if (bytes.empty()) return;
  const auto n = static_cast<uint32_t>(bytes.size());
  if (toStderr) {
    (void)ssh_channel_write_stderr(chan, bytes.data(), n);
  } else {
    (void)ssh_channel_write(chan, bytes.data(), n);
  }
}

// Any key is welcome: an offer without a signature is answered "key
// acceptable", and a request whose signature libssh has verified succeeds.
int acceptAnyKey(ssh_session, const char*, ssh_key, char signatureState, void*) {
  return signatureState == SSH_PUBLICKEY_STATE_NONE || signatureState == SSH_PUBLICKEY_STATE_VALID
             ? SSH_AUTH_SUCCESS
             : SSH_AUTH_DENIED;
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {}

ScriptedServer::ScriptedServer(Behaviour behaviour, std::string signal) : script_(Script::of(behaviour)) {
  script_.signal = std::move(signal);
}

ScriptedServer::~ScriptedServer() { stop(); }

testing::AssertionResult ScriptedServer::start() {
  sshexec::ensureSshLibrary();
  // A client that goes away mid-write must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string ed25519 = dir_ / "host_ed25519";
  const std::string ecdsa = dir_ / "host_ecdsa";
  if (auto made = makeKeyPair(ed25519, "ed25519", "scripted"); !made) return made;
  if (auto made = makeKeyPair(ecdsa, "ecdsa", "scripted"); !made) return made;
  hostKeyLine_ = keyText(ed25519 + ".pub");
  otherHostKeyLine_ = keyText(ecdsa + ".pub");
  hostKeyFP_ = fingerprintOf(hostKeyLine_);
  otherHostKeyFP_ = fingerprintOf(otherHostKeyLine_);
  if (hostKeyFP_.empty() || otherHostKeyFP_.empty()) {
    return testing::AssertionFailure() << "cannot read the generated host keys";
  }

  bind_ = ssh_bind_new();
  if (bind_ == nullptr) return testing::AssertionFailure() << "ssh_bind_new failed";
  bool processConfig = false;
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, ed25519.c_str()) != SSH_OK ||
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, ecdsa.c_str()) != SSH_OK) {
    return testing::AssertionFailure() << "ssh_bind options: " << ssh_get_error(bind_);
  }

  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return testing::AssertionFailure() << "pipe2 failed";
  listenFd_ = loopbackSocket({}, &port_);
  if (listenFd_ < 0) return testing::AssertionFailure() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
  thread_ = std::thread([this] { serve(); });
  return testing::AssertionSuccess();
}

void ScriptedServer::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
    }
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (bind_ != nullptr) ssh_bind_free(bind_);
  bind_ = nullptr;
}

std::vector<std::uint32_t> ScriptedServer::notedWindows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notedWindows_;
}

std::string ScriptedServer::execCommand() const {
  std::lock_guard<std::mutex> lock(mu_);
  return command_;
}

void ScriptedServer::waitForStop(int ms) const {
  pollfd p{stopPipe_[0], POLLIN, 0};
  while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
  }
}

void ScriptedServer::setLive(int dupFd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (liveFd_ >= 0) ::close(liveFd_);
  liveFd_ = dupFd;
  // A stop() that came before the descriptor was known still ends it.
  if (liveFd_ >= 0 && stopping_) ::shutdown(liveFd_, SHUT_RDWR);
}

void ScriptedServer::serve() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, maxWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // Stopped, or idle far longer than any test waits: accept no more.
    if (ready <= 0 || (p[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serveConnection(fd);
  }
}

void ScriptedServer::serveConnection(int fd) {
  setLive(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (script_.behaviour == Behaviour::silent) {
    // Hold the connection open without a byte; what the client sends stays
    // unread.
    waitForStop(maxWaitMs);
    ::close(fd);
  } else {
    serveSsh(fd);
  }
  setLive(-1);
}

void ScriptedServer::serveSsh(int fd) {
  // Declared before the session, which uses it until it is freed.
  ssh_server_callbacks_struct callbacks{};
  callbacks.auth_pubkey_function = acceptAnyKey;
  ssh_callbacks_init(&callbacks);
  Session session(ssh_new());
  if (!session) {
    ::close(fd);
    return;
  }
  if (ssh_bind_accept_fd(bind_, session.get(), fd) != SSH_OK) {
    // libssh owns the descriptor once the session holds it.
    if (ssh_get_fd(session.get()) != fd) ::close(fd);
    return;
  }
  ssh_session s = session.get();
  long waitS = sshWaitS;
  (void)ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &waitS);
  (void)ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, firstHostKeyAlgorithm);
  (void)ssh_set_server_callbacks(s, &callbacks);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  if (ssh_handle_key_exchange(s) != SSH_OK) return;

  ConnectionState state;
  state.server = this;
  ssh_set_message_callback(s, onMessage, &state);
  std::unique_ptr<std::remove_pointer_t<ssh_event>, decltype(&ssh_event_free)> event(ssh_event_new(),
                                                                                       ssh_event_free);
  if (!event || ssh_event_add_session(event.get(), s) != SSH_OK) return;
  event_ = event.get();
  // Serve until the peer goes away, a step ends the connection or stop()
  // shuts the socket down.
  while (!stopping_ && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) {
    if (state.openIgnored) {
      // Nothing more is read: the client waits for an answer that never comes.
      waitForStop(maxWaitMs);
      break;
    }
    if (state.execPending) {
      state.execPending = false;
      if (!runScript(s, state)) break;
    }
    if (ssh_event_dopoll(event.get(), pollTickMs) == SSH_ERROR) break;
    noteWindow(state.channel.get());
  }
  event_ = nullptr;
  (void)ssh_event_remove_session(event.get(), s);
  // The channel goes before the session that owns it.
  state.channel.reset();
}

int ScriptedServer::onMessage(ssh_session, ssh_message msg, void* userdata) {
  auto* state = static_cast<ConnectionState*>(userdata);
  ScriptedServer* self = state->server;
  const int type = ssh_message_type(msg);
  const int subtype = ssh_message_subtype(msg);
  if (type == SSH_REQUEST_AUTH) {
    // Methods other than public key (the server callback answers those): the
    // refusal names public key as the one method that can continue.
    (void)ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
    return 1;
  }
  if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !state->channel &&
      !state->openIgnored) {
    self->sawChannelOpen_ = true;
    if (self->script_.behaviour == Behaviour::channelOpenUnanswered) {
      // Neither confirmation nor failure: libssh frees the message unanswered.
      state->openIgnored = true;
      return 0;
    }
    state->channel.reset(ssh_message_channel_request_open_reply_accept(msg));
    return state->channel ? 0 : 1;
  }
  if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC && state->channel &&
      ssh_message_channel_request_channel(msg) == state->channel.get() && !state->execDone) {
    state->execDone = true;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      const char* cmd = ssh_message_channel_request_command(msg);
      self->command_ = cmd != nullptr ? cmd : "";
    }
    self->sawExec_ = true;
    if (self->script_.behaviour == Behaviour::closeBeforeExecReply) {
      // No answer: the channel goes instead, and the message is freed.
      (void)ssh_channel_close(state->channel.get());
      return 0;
    }
    if (self->script_.behaviour == Behaviour::execRefused) return 1;  // libssh replies with a failure
    (void)ssh_message_channel_request_reply_success(msg);
    // The script runs from the serving loop, outside libssh's packet
    // handling.
    state->execPending = true;
    return 0;
  }
  return 1;  // refused: pty, env, subsystems, other channels, a second exec
}

bool ScriptedServer::runScript(ssh_session s, ConnectionState& state) {
  ssh_channel chan = state.channel.get();
  switch (script_.behaviour) {
    case Behaviour::exitStatus:
    case Behaviour::exitSignalOnly:
    case Behaviour::noExitStatus:
      writeAll(chan, script_.stdoutBytes, false);
      writeAll(chan, script_.stderrBytes, true);
      if (script_.behaviour != Behaviour::noExitStatus && !script_.signal.empty()) {
        (void)ssh_channel_request_send_exit_signal(chan, script_.signal.c_str(), 0, "", "");
      }
      if (script_.behaviour == Behaviour::exitStatus) {
        (void)ssh_channel_request_send_exit_status(chan, script_.exitStatus);
      }
      break;
    case Behaviour::rekeyOtherHostKey:
    case Behaviour::rekeySameHostKey: {
      writeAll(chan, rekeyBeforeOutput, false);
      if (script_.behaviour == Behaviour::rekeyOtherHostKey) {
        (void)ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, otherHostKeyAlgorithm);
      }
      // The re-key time counts from the end of the last key exchange, which
      // came before authentication; once it has passed, the next packet
      // (the output below) starts the re-key and waits for its end.
      uint32_t rekeyS = 1;
      (void)ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekeyS);
      waitForStop(1100);
      writeAll(chan, rekeyAfterOutput, false);
      rekeyS = 0;
      (void)ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekeyS);
      (void)ssh_channel_request_send_exit_status(chan, 0);
      break;
    }
    case Behaviour::steps:
      for (const Step& step : script_.steps) {
        if (stopping_ || !runStep(s, state, step)) return false;
        noteWindow(chan);
      }
      return true;
    case Behaviour::silent:
    case Behaviour::channelOpenUnanswered:
    case Behaviour::closeBeforeExecReply:
    case Behaviour::execRefused:
      break;
  }
  (void)ssh_channel_send_eof(chan);
  (void)ssh_channel_close(chan);
  return true;
}

void ScriptedServer::noteWindow(ssh_channel chan) {
  if (chan == nullptr) return;
  const std::uint32_t now = ssh_channel_window_size(chan);
  std::uint32_t seen = largestWindow_.load();
  while (now > seen && !largestWindow_.compare_exchange_weak(seen, now)) {
  }
}

void ScriptedServer::serveFor(ssh_session s, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    if (ssh_event_dopoll(event_, static_cast<int>(std::min<long long>(left, pollTickMs))) == SSH_ERROR) return;
  }
}

bool ScriptedServer::runStep(ssh_session s, ConnectionState& state, const Step& step) {
  using Kind = Step::Kind;
  ssh_channel chan = state.channel.get();
  // The descriptor under libssh's session, for what goes around libssh.
  const auto live = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return liveFd_;
  };
  switch (step.kind) {
    case Kind::out:
    case Kind::err:
      // ssh_channel_write takes at most a window's worth at a time.
      for (std::size_t done = 0; done < step.bytes.size();) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(step.bytes.size() - done, 1u << 20));
        const int wrote = step.kind == Kind::out ? ssh_channel_write(chan, step.bytes.data() + done, n)
                                                 : ssh_channel_write_stderr(chan, step.bytes.data() + done, n);
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
      }
      return true;
    case Kind::eof:
      return ssh_channel_send_eof(chan) == SSH_OK;
    case Kind::exitStatus:
      return ssh_channel_request_send_exit_status(chan, step.count) == SSH_OK;
    case Kind::exitSignal:
      return ssh_channel_request_send_exit_signal(chan, step.bytes.c_str(), 0, "", "") == SSH_OK;
    case Kind::close:
      return ssh_channel_close(chan) == SSH_OK;
    case Kind::pause:
      serveFor(s, step.count);
      return true;
    case Kind::hold:
      (void)ssh_blocking_flush(s, maxWaitMs);
      waitForStop(maxWaitMs);
      return false;
    case Kind::disconnect:
      (void)ssh_blocking_flush(s, maxWaitMs);
      // ssh_disconnect frees the session's channels itself.
      (void)state.channel.release();
      ssh_disconnect(s);
      return false;
    case Kind::fin:
      (void)ssh_blocking_flush(s, maxWaitMs);
      ::shutdown(live(), SHUT_RDWR);
      return false;
    case Kind::reset: {
      (void)ssh_blocking_flush(s, maxWaitMs);
      // Closing a socket whose linger time is zero resets the connection;
      // the session's own descriptor is closed last, when it is freed.
      const linger abort{1, 0};
      (void)::setsockopt(live(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      // Freeing an open channel would send its EOF and CLOSE first: the
      // session frees it without a word instead.
      (void)state.channel.release();
      return false;
    }
    case Kind::garbage: {
      (void)ssh_blocking_flush(s, maxWaitMs);
      std::string noise(static_cast<std::size_t>(step.count), '\0');
      for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
      const int fd = live();
      for (std::size_t done = 0; done < noise.size();) {
        const ssize_t n = ::send(fd, noise.data() + done, noise.size() - done, sendNoSignal);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    case Kind::breaks:
      for (int i = 0; i < step.count; ++i) {
        if (ssh_channel_request_send_break(chan, 0) != SSH_OK) return false;
      }
      return true;
    case Kind::x11Opens: {
      // Many opens in flight at once: each open is sent without waiting for
      // its answer, which the server reads later.
      const std::string originator(step.size, 'x');
      std::vector<std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelDeleter>> opens;
      ssh_set_blocking(s, 0);
      for (int i = 0; i < step.count && !stopping_; ++i) {
        opens.emplace_back(ssh_channel_new(s));
        if (!opens.back() || ssh_channel_open_x11(opens.back().get(), originator.c_str(), 6000) == SSH_ERROR) {
          ssh_set_blocking(s, 1);
          return false;
        }
      }
      ssh_set_blocking(s, 1);
      if (ssh_blocking_flush(s, maxWaitMs) != SSH_OK) return false;
      // Every answer is in once the client's reply to a want-reply request
      // sent after the opens has come back: the client answers in order.
      (void)ssh_channel_request_env(chan, "KX_AFTER_OPENS", "1");
      ssh_set_blocking(s, 0);
      for (auto& open : opens) {
        if (ssh_channel_open_x11(open.get(), originator.c_str(), 6000) == SSH_ERROR) ++refusedOpens_;
      }
      ssh_set_blocking(s, 1);
      return true;
    }
    case Kind::keepalives:
      for (int i = 0; i < step.count; ++i) {
        if (ssh_send_keepalive(s) != SSH_OK) return false;
      }
      return true;
    case Kind::ignores: {
      const std::string filler(step.size, 'i');
      for (int i = 0; i < step.count; ++i) {
        if (ssh_send_ignore(s, filler.c_str()) != SSH_OK) return false;
      }
      return true;
    }
    case Kind::envRequest:
    case Kind::x11Request: {
      const int rc = step.kind == Kind::envRequest
                         ? ssh_channel_request_env(chan, "KX_ASKED", "1")
                         : ssh_channel_request_x11(chan, 0, "MIT-MAGIC-COOKIE-1", "00112233", 0);
      if (rc == SSH_ERROR && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) ++refusedRequests_;
      return rc != SSH_AGAIN;
    }
    case Kind::noteWindow: {
      const std::uint32_t now = ssh_channel_window_size(chan);
      std::lock_guard<std::mutex> lock(mu_);
      notedWindows_.push_back(now);
      return true;
    }
  }
  return false;
}

}  // namespace kxtest
