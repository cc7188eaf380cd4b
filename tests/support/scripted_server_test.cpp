// The scripted SSH server shown with a bare libssh client in blocking mode:
// each behaviour reaches the client as the fixture promises, so that the
// executor's tests against it test the executor.
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sshexec/base/sshlib.h"
#include "support/posix.h"
#include "support/scratch_dir.h"
#include "support/servers/scripted.h"

namespace {

using kxtest::Behaviour;
using kxtest::Script;
using kxtest::ScriptedServer;

const std::string clientKeyPath = std::string(KX_TEST_DATA_DIR) + "/keys/openssh-ed25519.key";
constexpr auto runLimit = std::chrono::seconds(30);

struct SessionDeleter {
  void operator()(ssh_session s) const noexcept {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

// "<algorithm> <base64>" of a libssh public key.
std::string keyText(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return {};
  std::string text = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
  ssh_string_free_char(b64);
  return text;
}

std::string serverKeyText(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return {};
  std::string text = keyText(key);
  ssh_key_free(key);
  return text;
}

// Counts the ends of key exchanges the client has gone through.
struct KexCounter {
  int finished = 0;
  ssh_callbacks_struct callbacks{};
};

void onConnectStatus(void* userdata, float status) {
  if (status >= 1.0f) ++static_cast<KexCounter*>(userdata)->finished;
}

// A blocking libssh client connected and authenticated to `port` with the
// test key; no configuration file, no known-hosts file of the user.
struct BareClient {
  kxtest::ScratchDir dir;
  KexCounter kex;
  Session session;

  testing::AssertionResult connect(int port, long timeoutS = 20) {
    sshexec::ensureSshLibrary();
    session.reset(ssh_new());
    ssh_session s = session.get();
    bool no = false;
    const std::string knownHosts = dir / "known_hosts";
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, "tester");
    ssh_options_set(s, SSH_OPTIONS_SSH_DIR, dir.path().c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutS);
    kex.callbacks.userdata = &kex;
    kex.callbacks.connect_status_function = onConnectStatus;
    ssh_callbacks_init(&kex.callbacks);
    ssh_set_callbacks(s, &kex.callbacks);
    if (ssh_connect(s) != SSH_OK) return testing::AssertionFailure() << "connect: " << ssh_get_error(s);
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(clientKeyPath.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
      return testing::AssertionFailure() << "cannot read " << clientKeyPath;
    }
    const int auth = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (auth != SSH_AUTH_SUCCESS) return testing::AssertionFailure() << "auth: " << ssh_get_error(s);
    return testing::AssertionSuccess();
  }
};

// What a command's channel delivered.
struct Outcome {
  std::string out, err;
  std::optional<int> status;
  std::optional<std::string> signal;
  bool closed = false;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) {
  auto* o = static_cast<Outcome*>(userdata);
  (isStderr ? o->err : o->out).append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}
void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<Outcome*>(userdata)->status = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  static_cast<Outcome*>(userdata)->signal = signal;
}
void onClose(ssh_session, ssh_channel, void* userdata) { static_cast<Outcome*>(userdata)->closed = true; }

// Runs `command` on a new session channel until the server closes it.
testing::AssertionResult runCommand(ssh_session s, const std::string& command, Outcome& outcome) {
  ssh_channel chan = ssh_channel_new(s);
  std::unique_ptr<std::remove_pointer_t<ssh_channel>, decltype(&ssh_channel_free)> owned(chan, ssh_channel_free);
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &outcome;
  cb.channel_data_function = onData;
  cb.channel_exit_status_function = onExitStatus;
  cb.channel_exit_signal_function = onExitSignal;
  cb.channel_close_function = onClose;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(chan, &cb);
  testing::AssertionResult result = testing::AssertionSuccess();
  if (ssh_channel_open_session(chan) != SSH_OK) {
    result = testing::AssertionFailure() << "open session: " << ssh_get_error(s);
  } else if (ssh_channel_request_exec(chan, command.c_str()) != SSH_OK) {
    result = testing::AssertionFailure() << "exec: " << ssh_get_error(s);
  } else {
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, s);
    const auto until = std::chrono::steady_clock::now() + runLimit;
    while (!outcome.closed && std::chrono::steady_clock::now() < until) {
      if (ssh_event_dopoll(ev, 200) == SSH_ERROR) break;
    }
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    if (!outcome.closed) result = testing::AssertionFailure() << "the channel was not closed in time";
  }
  ssh_remove_channel_callbacks(chan, &cb);
  return result;
}

TEST(ScriptedServerTest, EndsTheCommandAsScripted) {
  struct Case {
    const char* name;
    Script script;
    std::optional<int> status;          // the exit status the client must see, if any
    std::optional<std::string> signal;  // the exit signal the client must see, if any
    std::string out, err;               // the output it must see
  };
  const Case cases[] = {
      {"signal TERM only", Script::signalOnly("TERM"), std::nullopt, "TERM", "", ""},
      {"signal USR1 only", Script::signalOnly("USR1"), std::nullopt, "USR1", "", ""},
      {"neither status nor signal", Script::of(Behaviour::noExitStatus), std::nullopt, std::nullopt, "", ""},
      {"status 255", Script::status(255), 255, std::nullopt, "", ""},
      {"status 3 with output", Script::status(3, "out\n", "err\n"), 3, std::nullopt, "out\n", "err\n"},
      {"status 0 and signal TERM", Script::statusAndSignal(0, "TERM"), 0, "TERM", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.start());
    BareClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(serverKeyText(client.session.get()), server.hostKeyLine());
    Outcome outcome;
    ASSERT_TRUE(runCommand(client.session.get(), "do something", outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_TRUE(server.sawExecRequest());
    EXPECT_EQ(server.execCommand(), "do something");
  }
}

// The re-key happens over the same connection; a bare libssh client accepts
// even the other host key and goes on receiving the command's output, which
// is why the executor must check every key exchange itself.
TEST(ScriptedServerTest, ReKeysMidCommandWithTheScriptedHostKey) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool otherKey;  // whether the re-key presents the other host key
  };
  const Case cases[] = {
      {"other host key", Behaviour::rekeyOtherHostKey, true},
      {"same host key", Behaviour::rekeySameHostKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.behaviour);
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.hostKeyLine(), server.otherHostKeyLine());
    EXPECT_NE(server.hostKeyFingerprint(), server.otherHostKeyFingerprint());
    EXPECT_EQ(server.hostKeyFingerprint().rfind("SHA256:", 0), 0u);
    EXPECT_EQ(server.hostKeyFingerprint().size(), 50u);
    BareClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(serverKeyText(client.session.get()), server.hostKeyLine());
    EXPECT_EQ(client.kex.finished, 1);
    Outcome outcome;
    ASSERT_TRUE(runCommand(client.session.get(), "long job", outcome));
    EXPECT_EQ(client.kex.finished, 2) << "one re-key after the first key exchange";
    EXPECT_EQ(serverKeyText(client.session.get()),
              c.otherKey ? server.otherHostKeyLine() : server.hostKeyLine());
    EXPECT_EQ(outcome.out, std::string(kxtest::rekeyBeforeOutput) + kxtest::rekeyAfterOutput);
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST(ScriptedServerTest, SilentPeerNeverSendsItsIdentification) {
  ScriptedServer server(Behaviour::silent);
  ASSERT_TRUE(server.start());
  const int fd = kxtest::cloexecSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string banner = "SSH-2.0-test\r\n";
  ASSERT_EQ(::send(fd, banner.data(), banner.size(), kxtest::sendNoSignal), static_cast<ssize_t>(banner.size()));
  // Neither a byte nor the end of the connection within a second.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0);
  ::close(fd);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ScriptedServerTest, LeavesTheChannelOpenUnanswered) {
  ScriptedServer server(Behaviour::channelOpenUnanswered);
  ASSERT_TRUE(server.start());
  BareClient client;
  ASSERT_TRUE(client.connect(server.port(), 1));
  ssh_channel chan = ssh_channel_new(client.session.get());
  ASSERT_NE(chan, nullptr);
  // libssh's own one-second wait for the answer runs out; the server neither
  // confirmed nor refused the channel.
  const int rc = ssh_channel_open_session(chan);
  EXPECT_NE(rc, SSH_OK);
  EXPECT_FALSE(ssh_channel_is_open(chan));
  EXPECT_STREQ(ssh_get_error(client.session.get()), "");
  ssh_channel_free(chan);
  EXPECT_TRUE(server.sawChannelOpen());
  EXPECT_FALSE(server.sawExecRequest());
}

}  // namespace
