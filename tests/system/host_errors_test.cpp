// Every failure a host application can meet, produced for real: the built
// kx-ssh with one request, against a real sshd, ssh-agent, a scripted server
// (for what a stock server will not do), a silent listener or a closed port;
// the executor with a context cancelled mid-run; the helper with a request
// source that runs out of memory. Each answer must carry the errorKind a
// host program sorts on and an error that reads as the README documents it,
// and the README documents no text that no situation produces. The members
// that only some answers carry (knownHostKeyFp, the agent's chosen key) are
// held to their rules here too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sshexec/base/context.h"
#include "sshexec/base/io.h"
#include "sshexec/codec/base64.h"
#include "sshexec/exec/sshexec.h"
#include "sshexec/helper/helper.h"
#include "sshexec/helper/response_testing.h"
#include "sshexec/keys/statickey.h"
#include "support/key_material.h"
#include "support/kx_process.h"
#include "support/posix.h"
#include "support/readme.h"
#include "support/scripted_exec.h"
#include "support/servers/raw.h"
#include "support/servers/scripted.h"
#include "support/servers/shared_sshd.h"
#include "support/ssh_agent.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kxtest::ScratchDir;

// The README's error list: (errorKind, text) for every row.
std::set<std::pair<std::string, std::string>> documentedErrors() {
  std::set<std::pair<std::string, std::string>> out;
  // Rows with fewer than two cells are skipped. Because the result is a set, a row that appears
  // twice collapses to one entry, so the count checks in the test below can only ever see 0 or 1.
  for (const auto& row : kxtest::readmeTable("### Errors a host application should expect")) {
    if (row.size() >= 2) out.insert({kxtest::unquoted(row[0]), kxtest::unquoted(row[1])});
  }
  return out;
}

// The README's kinds, by name.
std::set<std::string> documentedKinds() {
  std::set<std::string> out;
  // Only the first cell of each row is kept. The test compares the kinds it meets against this
  // whole set.
  for (const auto& row : kxtest::readmeTable("### The error kinds")) {
    if (!row.empty()) out.insert(kxtest::unquoted(row[0]));
  }
  return out;
}

// Whether `error` reads as the README's `text`, in which "<name>" stands for
// one value (at least one character) and "..." for any tail (the tail may
// span lines: a joined error). Matched by backtracking over the pieces: the
// texts are short.
bool readsAsFrom(const std::string& error, std::size_t e, const std::string& text, std::size_t t) {
  // Characters of `text` outside a wildcard must match `error` one for one. Each wildcard hands
  // the rest of the match to a recursive call and returns its verdict.
  while (t < text.size()) {
    std::size_t atLeast = 0;  // the least a placeholder here must take
    std::size_t after = 0;    // where the text goes on after it
    // "..." is tested before '<', so it always wins. It may take zero characters, because
    // `atLeast` stays 0.
    if (text.compare(t, 3, "...") == 0) {
      after = t + 3;
    } else if (text[t] == '<') {
      // A '<' counts as a placeholder only if every character up to the next '>' is a letter or a
      // colon. So "<host:port>" and "<N>" qualify. A '<' that is followed by a space, a digit or
      // no '>' at all is matched as a literal character.
      const std::size_t close = text.find('>', t);
      const bool placeholder =
          close != std::string::npos &&
          text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:", t + 1) == close;
      if (placeholder) {
        atLeast = 1;
        after = close + 1;
      }
    }
    // `after` is nonzero only for a wildcard, since even "..." at the start of the text gives t +
    // 3. Zero can therefore mean "literal character here".
    if (after != 0) {
      // Lengths are tried shortest first, and the first one whose remainder matches wins. Example:
      // text "kx-ssh: bad agent fd <N>" against "kx-ssh: bad agent fd 1" reaches <N> with one
      // character left. take=1 then recurses with t at the text's end and e at the error's end,
      // which is true. Against "kx-ssh: bad agent fd " no take of 1 fits, so it fails.
      for (std::size_t take = atLeast; e + take <= error.size(); ++take) {
        if (readsAsFrom(error, e + take, text, after)) return true;
      }
      return false;
    }
    // The error ran out, or it differs at this character, while literal text remains.
    if (e >= error.size() || error[e] != text[t]) return false;
    ++e;
    ++t;
  }
  // The whole error must be consumed. Extra characters after the last literal fail unless the text
  // ends in a wildcard.
  return e == error.size();
}

// Both strings are matched from their first character.
bool readsAs(const std::string& error, const std::string& text) { return readsAsFrom(error, 0, text, 0); }

// The fingerprint ssh-keygen prints for the public key file `pub`.
std::string fingerprintOf(const std::string& pub) {
  // ssh-keygen prints a line such as "256 SHA256:<hash> comment (ED25519)".
  const kxtest::RunResult r = kxtest::runWithInput({"ssh-keygen", "-l", "-E", "sha256", "-f", pub});
  const std::size_t begin = r.captured.find("SHA256:");
  // The result is cut at the space after the hash. It is empty when no "SHA256:" appears, which
  // then fails any equality the caller checks. If no space follows the hash, find gives npos, and
  // substr keeps the rest of the output.
  return begin == std::string::npos ? "" : r.captured.substr(begin, r.captured.find(' ', begin) - begin);
}

// A loopback listener whose backlog is full: a further connect stays
// pending until the dialler gives up. Closed on destruction.
class FullListener {
 public:
  FullListener() {
    // The listener never accepts, so completed connections pile up in its queue.
    fd_ = kxtest::loopbackSocket({.backlog = 1}, &port_);
    // At most 16 connects are tried. If the socket cannot be made or no connect ever stalls, full_
    // stays false, and the caller only reports that.
    for (int i = 0; fd_ >= 0 && i < 16; ++i) {
      const int c = kxtest::cloexecSocket(AF_INET, SOCK_STREAM);
      // A socket that could not be made ends the attempt.
      if (c < 0) break;
      clients_.push_back(c);
      (void)::fcntl(c, F_SETFL, O_NONBLOCK);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      // Zero means 200 ms passed without the socket becoming writable, so this connect is stuck
      // and the queue is full. Any positive return means the connect finished, and another is
      // tried.
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  // Clients stay open until destruction, so the queue stays full for the whole situation that uses
  // the listener.
  ~FullListener() {
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so each descriptor is closed exactly once.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> clients_;
};

// A source whose reading runs out of memory.
class ThrowingSource final : public ByteSource {
 public:
  // Throws on the first read, before any request byte arrives. This drives the helper's catch-all
  // answer.
  ErrorOr<std::size_t> read(char*, std::size_t) override { throw std::bad_alloc(); }
};

// One situation: what it is, the answer's errorKind, and the README's text
// for its error (empty where the README gives none).
struct Situation {
  std::string name;
  // The errorKind the answer must carry.
  std::string kind;
  // When empty, the README checks are skipped for this situation and only the kind is compared.
  std::string readme;
  std::function<json()> run;  // the answer, parsed
};

// The suite's sshd is reached as sshd_, and the capture-less lambda in situations() reads it too.
// It must therefore be a static member shared by every test in the suite.
class HostErrors : public kxtest::SharedSshd<HostErrors> {
 protected:
  // An exec request to the suite's sshd with the inline key and a fresh
  // known-hosts file.
  json request(const std::string& command = "true") const {
    // Each call numbers a new known-hosts file (known_hosts-1, known_hosts-2, …), so no earlier
    // situation's recorded host key affects this one. The key is the one the suite's sshd
    // authorizes.
    return json{{"op", "exec"},
                {"host", "127.0.0.1"},
                {"port", sshd_->port()},
                {"user", sshd_->user()},
                {"command", command},
                {"timeoutS", 20},
                {"knownHostsPath", dir_ / ("known_hosts-" + std::to_string(++requests_))},
                {"privateKeyB64", base64Encode(sshd_->userPrivateKey())}};
  }
  // The same to another server on loopback.
  json requestTo(int port, const std::string& user, const std::string& key) const {
    // The fresh known-hosts path and the 20 s limit are kept. Only the target and the credentials
    // change.
    json req = request();
    req["port"] = port;
    req["user"] = user;
    req["privateKeyB64"] = base64Encode(key);
    return req;
  }
  json normalize(const std::string& key, const std::string& passphrase) const {
    // The private key goes in base64, as in exec requests.
    json req = {{"op", "normalize_key"}, {"privateKeyB64", base64Encode(key)}};
    // An empty passphrase leaves the member out altogether. That is what separates the "without a
    // passphrase" rows from the "wrong passphrase" ones.
    if (!passphrase.empty()) req["passphrase"] = passphrase;
    return req;
  }

  // Runs kx-ssh; the answer, or null when it was no whole JSON line.
  json kx(const json& req, int inheritFd = -1) const {
    // The child may run for up to 60 s. inheritFd names a descriptor the child is given, so that a
    // number placed in agentFD refers to something in its process.
    const kxtest::KxRun run = kxtest::runKxSsh(dir_, req, std::chrono::seconds(60), inheritFd);
    // This records a test failure when the output is not exactly one whole line. A null result
    // then stops the test at the is_object assertion.
    kxtest::expectOneWholeLine(run);
    return run.parsed ? run.response : json();
  }

  // `command` run through `agent`, handed over as agentFD, choosing the key
  // `fp` (none when empty).
  json viaAgent(kxtest::SshAgent& agent, const std::string& fp, const std::string& command = "true") const {
    // The private key is removed so the agent is the only source of a signer.
    json req = request(command);
    const int fd = agent.connect();
    // Descriptors 0 to 2 would collide with the child's standard streams.
    EXPECT_GE(fd, 3);
    req["agentFD"] = fd;
    req.erase("privateKeyB64");
    if (!fp.empty()) req["agentKeyFp"] = fp;
    // This side's descriptor is closed only after kx has returned.
    json answer = kx(req, fd);
    ::close(fd);
    return answer;
  }

  std::vector<Situation> situations();

  // Scratch space for key pairs, known-hosts files and recordings made by the situations.
  ScratchDir dir_;
  // mutable lets the const request() number its files.
  mutable int requests_ = 0;
};

std::vector<Situation> HostErrors::situations() {
  const auto id = [] { return "127.0.0.1:" + std::to_string(sshd_->port()); };
  std::vector<Situation> s;

  // ---- the request
  s.push_back({"unknown member", "bad_request", "kx-ssh: bad request: ...", [this] { return kx({{"foo", 1}}); }});
  // The operation name is matched case-sensitively, so "Exec" is refused.
  s.push_back({"unknown operation", "bad_request", "kx-ssh: unsupported operation \"<op>\"",
               [this] { return kx({{"op", "Exec"}}); }});
  s.push_back({"unknown policy", "bad_request", "sshexec: invalid hostkey policy \"<policy>\"", [this] {
                 json req = request();
                 // "lenient" is not one of the accepted policies.
                 req["hostKeyPolicy"] = "lenient";
                 return kx(req);
               }});
  s.push_back({"NUL in the user", "bad_request", "sshexec: invalid user \"<user>\": it holds a NUL byte", [this] {
                 json req = request();
                 // The length constructor keeps the embedded NUL. A plain literal would stop at it
                 // and give "ro".
                 req["user"] = std::string("ro\0ot", 5);
                 return kx(req);
               }});
  s.push_back({"NUL in the command", "bad_request", "sshexec: invalid command: it holds a NUL byte", [this] {
                 // The same NUL trick, applied to the command.
                 return kx(request(std::string("tr\0ue", 5)));
               }});
  s.push_back({"port out of range", "bad_request", "sshexec: dial <host:port>: address <host:port>: ...", [this] {
                 json req = request();
                 // 70000 is above 65535. The expected text places the refusal at the dial, yet the
                 // kind is still bad_request.
                 req["port"] = 70000;
                 return kx(req);
               }});
  s.push_back({"agentKeyFp of another form", "bad_request",
               "kx-ssh: invalid agentKeyFp \"<agentKeyFp>\": want \"SHA256:\" and 43 base64 characters", [this] {
                 kxtest::SshAgent agent;
                 EXPECT_TRUE(agent.start());
                 // The fingerprint has the "SHA256:" prefix but far fewer than 43 characters after
                 // it.
                 return viaAgent(agent, "SHA256:too-short");
               }});

  // ---- the key
  s.push_back({"no key", "key_missing", "kx-ssh: missing/invalid private key", [this] {
                 json req = request();
                 // No agentFD either, so no key source remains.
                 req.erase("privateKeyB64");
                 return kx(req);
               }});
  s.push_back({"normalize_key without a key", "key_missing", "kx-ssh: missing/invalid private key",
               [this] { return kx({{"op", "normalize_key"}}); }});
  s.push_back({"exec: an unreadable key", "key_invalid", "sshexec: parse private key for <host>: ...", [this] {
                 json req = request();
                 // Valid base64 of text that is no key format.
                 req["privateKeyB64"] = base64Encode("not a key\n");
                 return kx(req);
               }});
  s.push_back({"normalize_key: an unreadable key", "key_invalid", "invalid ssh private key: ...",
               [this] { return kx(normalize("not a key\n", "")); }});
  s.push_back({"normalize_key: an unreadable key with a passphrase", "key_invalid",
               "could not decrypt ssh key (wrong passphrase?): ...",
               [this] { return kx(normalize("not a key\n", "pw")); }});
  s.push_back({"normalize_key: a DSA key", "key_invalid", "re-encode ssh key: ...", [this] {
                 // The DSA fixture is given its correct passphrase, and the expected text puts the
                 // failure at re-encoding.
                 return kx(normalize(kxtest::keyText("openssh-dsa-enc"), kxtest::fixturePassphrase));
               }});
  s.push_back({"exec: an encrypted key", "key_passphrase_required",
               "sshexec: parse private key for <host>: ssh: this private key is passphrase protected", [this] {
                 json req = request();
                 req["privateKeyB64"] = base64Encode(kxtest::keyText("openssh-ed25519-enc-aes256-ctr"));
                 return kx(req);
               }});
  s.push_back({"normalize_key: an encrypted key without a passphrase", "key_passphrase_required",
               "ssh private key is passphrase-protected; provide the passphrase",
               [this] { return kx(normalize(kxtest::keyText("openssh-ed25519-enc-aes256-ctr"), "")); }});
  // One row per reader of encrypted keys: each marks its own failure.
  for (const char* name : {"openssh-ed25519-enc-aes256-ctr", "openssh-ed25519-enc-chacha20-poly1305",
                           "pem-rsa-enc", "pkcs8-rsa-enc"}) {
    // name points at a string literal, so capturing the pointer by value stays valid when the
    // lambda runs later.
    s.push_back({std::string("normalize_key: wrong passphrase, ") + name, "key_passphrase_wrong",
                 "could not decrypt ssh key (wrong passphrase?): ...",
                 [this, name] { return kx(normalize(kxtest::keyText(name), "wrong horse battery")); }});
  }
  for (const char* name : {"openssh-ed25519", "pem-rsa", "pkcs8-rsa"}) {
    // Several rows share one README text. textsMet is a set, so they count once.
    s.push_back({std::string("normalize_key: a plain key with a passphrase, ") + name, "key_not_encrypted",
                 "could not decrypt ssh key (wrong passphrase?): ssh: key is not passphrase-protected",
                 [this, name] { return kx(normalize(kxtest::keyText(name), "pw")); }});
  }

  // ---- the agent
  s.push_back({"agent fd 1", "agent_unusable", "kx-ssh: bad agent fd <N>", [this] {
                 json req = request();
                 // Descriptor 1 is standard output, which the helper refuses as an agent.
                 req["agentFD"] = 1;
                 return kx(req);
               }});
  s.push_back({"agent fd of a file", "agent_unusable", "kx-ssh: agent fd is not a socket: ...", [this] {
                 kxtest::writeFile(dir_ / "plain", "x");
                 // A regular file is opened so the descriptor is valid but not a socket.
                 const int fd = ::open((dir_ / "plain").c_str(), O_RDONLY | O_CLOEXEC);
                 json req = request();
                 req["agentFD"] = fd;
                 json answer = kx(req, fd);
                 ::close(fd);
                 return answer;
               }});
  s.push_back({"agent fd of a TCP socket", "agent_unusable", "kx-ssh: agent fd is not a unix socket", [this] {
                 // An unconnected socket of the wrong family: a socket, but not a unix one.
                 const int fd = kxtest::cloexecSocket(AF_INET, SOCK_STREAM);
                 json req = request();
                 req["agentFD"] = fd;
                 json answer = kx(req, fd);
                 ::close(fd);
                 return answer;
               }});
  s.push_back({"agent gone", "agent_unusable", "kx-ssh: agent offered no signer: ...", [this] {
                 int sv[2];
                 EXPECT_TRUE(kxtest::cloexecSocketPair(AF_UNIX, SOCK_STREAM, sv));
                 ::close(sv[1]);
                 json req = request();
                 req["agentFD"] = sv[0];
                 json answer = kx(req, sv[0]);
                 ::close(sv[0]);
                 return answer;
               }});
  s.push_back({"agent refuses to sign", "agent_unusable",
               "sshexec: handshake <host:port>: unable to authenticate: agent proxy: ...", [this] {
                 kxtest::SshAgent agent;
                 EXPECT_TRUE(agent.start());
                 // The key is authorized at the sshd, so any refusal comes from the agent. With
                 // confirm=true the agent needs each use approved, and nothing here approves it.
                 EXPECT_TRUE(agent.addNewKey("confirmed", "ed25519", /*confirm=*/true));
                 EXPECT_TRUE(sshd_->authorize(agent.publicKeyLine("confirmed")));
                 return viaAgent(agent, "");
               }});
  s.push_back({"agent holding no key", "agent_key_count", "kx-ssh: agent must hold exactly one key, got <N>",
               [this] {
                 kxtest::SshAgent agent;
                 EXPECT_TRUE(agent.start());
                 // A fresh agent holds no keys, so the expected <N> is 0. Without agentKeyFp
                 // exactly one key is required.
                 return viaAgent(agent, "");
               }});
  s.push_back({"agent holding two keys", "agent_key_count", "kx-ssh: agent must hold exactly one key, got <N>",
               [this] {
                 kxtest::SshAgent agent;
                 EXPECT_TRUE(agent.start());
                 EXPECT_TRUE(agent.addNewKey("one"));
                 EXPECT_TRUE(agent.addNewKey("two"));
                 // Two keys and no agentKeyFp give a count of 2. The last test shows that naming a
                 // fingerprint lifts this rule.
                 return viaAgent(agent, "");
               }});
  s.push_back({"agent without the chosen key", "agent_key_not_found",
               "kx-ssh: agent holds no key with fingerprint <agentKeyFp> (it holds <N>)", [this] {
                 kxtest::SshAgent agent;
                 EXPECT_TRUE(agent.start());
                 EXPECT_TRUE(agent.addNewKey("held"));
                 // A key pair made on disk and never added, so its fingerprint matches nothing the
                 // agent holds.
                 EXPECT_TRUE(kxtest::makeKeyPair(dir_ / "elsewhere", "ed25519", "elsewhere"));
                 const std::string fp = fingerprintOf(dir_ / "elsewhere.pub");
                 json answer = viaAgent(agent, fp);
                 // The exact text is checked here, beyond the pattern: the fingerprint is echoed
                 // and the count is the single key held.
                 EXPECT_EQ(answer.value("error", ""),
                           "kx-ssh: agent holds no key with fingerprint " + fp + " (it holds 1)");
                 return answer;
               }});

  // ---- the network
  s.push_back({"closed port", "unreachable", "sshexec: dial <host:port>: ...", [this] {
                 json req = request();
                 // A port with nothing listening gives unreachable, not timeout.
                 req["port"] = kxtest::closedPort();
                 return kx(req);
               }});
  s.push_back({"dial time limit", "timeout", "sshexec: dial <host:port>: connect <host:port>: connection timed out",
               [this] {
                 FullListener full;
                 // A listener that never filled is only reported; the situation still runs.
                 EXPECT_TRUE(full.full()) << "the backlog never filled";
                 json req = request();
                 req["port"] = full.port();
                 // With one second allowed, the pending connect is cut off by the limit and
                 // reported as timeout.
                 req["timeoutS"] = 1;
                 return kx(req);
               }});
  // The expected text doubles the "sshexec: " prefix, and the pattern holds it to that.
  s.push_back({"handshake time limit", "timeout", "sshexec: sshexec: command timed out during handshake: ...", [this] {
                 kxtest::SilentListener silent;
                 json req = request();
                 req["port"] = silent.port();
                 req["timeoutS"] = 1;
                 return kx(req);
               }});
  s.push_back({"known-hosts lock held past the time limit", "timeout",
               "sshexec: sshexec: command timed out during handshake: ...", [this] {
                 json req = request();
                 req["timeoutS"] = 1;
                 // The lock lives beside the known-hosts file, under the same name with ".lock"
                 // added.
                 const std::string lockPath = req["knownHostsPath"].get<std::string>() + ".lock";
                 const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                 // This process holds the exclusive lock, so the helper waits on it until its one
                 // second runs out. That is reported as a handshake timeout.
                 EXPECT_EQ(::flock(held, LOCK_EX), 0);
                 json answer = kx(req);
                 ::close(held);
                 return answer;
               }});
  s.push_back({"session open time limit", "timeout",
               "sshexec: open session: the server did not answer the session request within the time limit", [this] {
                 // A scripted server that never answers the channel open, so the wait ends at the
                 // 1 s limit.
                 kxtest::ScriptedServer server(kxtest::Behaviour::channelOpenUnanswered);
                 EXPECT_TRUE(server.start());
                 json req = requestTo(server.port(), "tester", kxtest::scriptedClientKey());
                 req["timeoutS"] = 1;
                 return kx(req);
               }});
  s.push_back({"command time limit", "timeout", "sshexec: command timed out", [this] {
                 // The command outlives the 1 s limit by nine seconds.
                 json req = request("sleep 10");
                 req["timeoutS"] = 1;
                 return kx(req);
               }});
  // Run in-process through the library rather than kx-ssh. The README gives no text for it, so
  // only the kind is checked.
  s.push_back({"context cancelled mid-run", "canceled", "", [this] {
                 auto made = Context::withCancel();
                 EXPECT_TRUE(made);
                 const Context ctx = *made;
                 const std::string key = sshd_->userPrivateKey();
                 // The 20 s limit is far beyond the 500 ms cancel, so the cancellation, not the
                 // limit, ends the run.
                 const Executor executor = New(std::make_shared<staticKey>(key), dir_ / "known_hosts-cancel", 20s);
                 HostRef ref;
                 ref.Addr = "127.0.0.1";
                 ref.Port = sshd_->port();
                 ref.User = sshd_->user();
                 // The fields are filled by hand, as kx-ssh would from a request.
                 ref.KeyName = "stdin";
                 // The cancel fires while Exec is blocked on "sleep 10".
                 std::thread canceller([ctx] {
                   std::this_thread::sleep_for(500ms);
                   ctx.cancel();
                 });
                 ExecResult outcome = executor.Exec(ctx, ref, "sleep 10", Opts{});
                 // The thread must be joined before it is destroyed, or std::terminate is called.
                 canceller.join();
                 // The result is encoded the way the helper writes answers, so the kind is read
                 // from the same JSON a host would see.
                 return json::parse(encodeResponse(execResponse(std::move(outcome), nullptr)));
               }});

  // ---- the host key
  s.push_back({"strict, no record", "host_key_unknown",
               "sshexec: handshake <host:port>: sshexec: unknown host key for <host:port> and hostkey policy is strict",
               [this] {
                 json req = request();
                 // A fresh known-hosts file holds no record, so strict refuses the server.
                 req["hostKeyPolicy"] = "strict";
                 return kx(req);
               }});
  s.push_back({"another key on record", "host_key_mismatch",
               "sshexec: handshake <host:port>: sshexec: host key mismatch for <host:port> (<fingerprint>); refusing "
               "possible MITM or re-provision",
               [this, id] {
                 EXPECT_TRUE(kxtest::makeKeyPair(dir_ / "old_host_key", "ed25519", "old"));
                 std::string line = kxtest::readFile(dir_ / "old_host_key.pub");
                 // Only "type base64" is kept, dropping the trailing comment "old".
                 line = line.substr(0, line.rfind(' '));  // without the comment
                 json req = request();
                 // The record names this server's host and port but an unrelated key.
                 kxtest::writeFile(req["knownHostsPath"].get<std::string>(), id() + " " + line + "\n");
                 json answer = kx(req);
                 // A mismatch answer carries both fingerprints: the server's, and the one on
                 // record.
                 EXPECT_EQ(answer.value("hostKeyFp", ""), sshd_->hostKeyFingerprint());
                 EXPECT_EQ(answer.value("knownHostKeyFp", ""), fingerprintOf(dir_ / "old_host_key.pub"));
                 return answer;
               }});
  s.push_back({"key not authorized", "auth_refused",
               "sshexec: handshake <host:port>: unable to authenticate: the server refused the public key", [this] {
                 // A new key that was never authorized at the sshd.
                 EXPECT_TRUE(kxtest::makeKeyPair(dir_ / "stranger", "ed25519", "stranger"));
                 json req = request();
                 req["privateKeyB64"] = base64Encode(kxtest::readFile(dir_ / "stranger"));
                 return kx(req);
               }});
  s.push_back({"no key exchange in common", "protocol", "sshexec: handshake <host:port>: key exchange: ...", [this] {
                 kxtest::TcpSshd sha1Only;
                 // This sshd offers only diffie-hellman-group14-sha1 for key exchange. The
                 // expected text places the failure in key exchange.
                 EXPECT_TRUE(sha1Only.start("ed25519", {"KexAlgorithms diffie-hellman-group14-sha1"}));
                 return kx(requestTo(sha1Only.port(), sha1Only.user(), sha1Only.userPrivateKey()));
               }});

  // ---- the run
  s.push_back({"connection ended mid-run", "connection_lost", "sshexec: run: connection lost: ...", [this] {
                 // The server writes one line of output and then ends the connection without an
                 // exit status.
                 kxtest::ScriptedServer server(kxtest::Script::of(
                     {kxtest::Step::out("partial\n"), kxtest::Step::of(kxtest::Step::Kind::fin)}));
                 EXPECT_TRUE(server.start());
                 return kx(requestTo(server.port(), "tester", kxtest::scriptedClientKey()));
               }});
  s.push_back({"server stopped reading", "connection_lost", "sshexec: run: the server stopped reading: ...", [this] {
                 // The expected text says the server stopped reading mid-run.
                 kxtest::RawSshServer server(
                     {true, {}, {kxtest::RawPacket::globalRequest("keepalive@openssh.com", true)}});
                 EXPECT_TRUE(server.start());
                 return kx(requestTo(server.port(), "tester", kxtest::scriptedClientKey()));
               }});
  s.push_back({"session refused", "exec_refused", "sshexec: open session: ...", [this] {
                 kxtest::TcpSshd noSessions;
                 // MaxSessions 0 makes sshd refuse the session after authentication succeeds.
                 EXPECT_TRUE(noSessions.start("ed25519", {"MaxSessions 0"}));
                 return kx(requestTo(noSessions.port(), noSessions.user(), noSessions.userPrivateKey()));
               }});
  s.push_back({"exec request refused", "exec_refused", "sshexec: run: exec request: ...", [this] {
                 // The scripted server refuses the exec request itself.
                 kxtest::ScriptedServer server(kxtest::Behaviour::execRefused);
                 EXPECT_TRUE(server.start());
                 return kx(requestTo(server.port(), "tester", kxtest::scriptedClientKey()));
               }});
  s.push_back({"channel closed instead of an answer", "exec_refused",
               "sshexec: run: the server closed the channel before answering the exec request", [this] {
                 // The scripted server closes the channel instead of answering the exec request.
                 kxtest::ScriptedServer server(kxtest::Behaviour::closeBeforeExecReply);
                 EXPECT_TRUE(server.start());
                 return kx(requestTo(server.port(), "tester", kxtest::scriptedClientKey()));
               }});

  // ---- local files
  s.push_back({"recording under a file", "recording_failed", "sshexec: open recording (fail-closed): ...", [this] {
                 kxtest::writeFile(dir_ / "a-file", "x");
                 json req = request();
                 // The recording's parent is a regular file, so the recording cannot be opened,
                 // and the run does not go ahead without it.
                 req["recordPath"] = dir_ / "a-file/run.cast";
                 return kx(req);
               }});
  s.push_back({"known hosts under a file", "known_hosts_failed",
               "sshexec: handshake <host:port>: sshexec: lock known_hosts (fail-closed): ...", [this] {
                 kxtest::writeFile(dir_ / "b-file", "x");
                 json req = request();
                 // The parent is a regular file, so even the lock beside the known-hosts file
                 // cannot be made.
                 req["knownHostsPath"] = dir_ / "b-file/known_hosts";
                 return kx(req);
               }});
  s.push_back({"known hosts a directory", "known_hosts_failed",
               "sshexec: handshake <host:port>: sshexec: read known_hosts: ...", [this] {
                 json req = request();
                 // A directory at the known-hosts path still lets the lock file be made beside it.
                 // The failure therefore comes at reading, as the expected text says.
                 EXPECT_EQ(::mkdir(req["knownHostsPath"].get<std::string>().c_str(), 0700), 0);
                 return kx(req);
               }});

  // ---- anything else
  s.push_back({"out of memory while reading the request", "internal", "kx-ssh: internal error: ...", [] {
                 ThrowingSource in;
                 StringSink out;
                 // The helper reports failure and still writes one answer to `out`.
                 EXPECT_FALSE(RunHelper(in, out));
                 return json::parse(out.bytes);
               }});
  return s;
}

TEST_F(HostErrors, EveryKindComesFromARealSituationAndReadsAsTheReadmeSays) {
  // Both tables come from the README.
  const auto documented = documentedErrors();
  const auto kinds = documentedKinds();
  ASSERT_FALSE(documented.empty()) << "no error list in the README";
  ASSERT_FALSE(kinds.empty()) << "no list of kinds in the README";

  std::set<std::string> kindsMet;
  std::set<std::pair<std::string, std::string>> textsMet;
  // Situations run one after another. SCOPED_TRACE names the one a failure belongs to.
  for (const Situation& situation : situations()) {
    SCOPED_TRACE(situation.name);
    const json answer = situation.run();
    // A missing or non-JSON answer stops the whole test here.
    ASSERT_TRUE(answer.is_object());
    const std::string error = answer.value("error", "");
    EXPECT_EQ(answer.value("errorKind", ""), situation.kind) << error;
    kindsMet.insert(situation.kind);
    // Rows with no README text still count toward the kinds met.
    if (situation.readme.empty()) continue;
    // The set holds each (kind, text) row at most once, so 1 means the row exists.
    EXPECT_EQ(documented.count({situation.kind, situation.readme}), 1u)
        << "the README lists no " << situation.kind << " error \"" << situation.readme << "\"";
    EXPECT_TRUE(readsAs(error, situation.readme)) << "\"" << error << "\" does not read as \"" << situation.readme
                                                  << "\"";
    textsMet.insert({situation.kind, situation.readme});
  }
  // Every kind happens, and every documented text is one the helper writes.
  EXPECT_EQ(kindsMet, kinds);
  // This is the reverse of the check above: every documented row must have been produced by some
  // situation.
  for (const auto& [kind, text] : documented) {
    EXPECT_EQ(textsMet.count({kind, text}), 1u) << "no situation produces the README's " << kind << " error \""
                                                << text << "\"";
  }
}

// With agentKeyFp the helper signs with that key alone, and the proxy shows
// the server no other: an agent holding two keys, only one of them
// authorized, lets the chosen key in and refuses the other.
TEST_F(HostErrors, AgentKeyFpChoosesTheOneKeyOffered) {
  kxtest::SshAgent agent;
  ASSERT_TRUE(agent.start());
  // Both keys sit in one agent, so without agentKeyFp the count rule would refuse the run.
  ASSERT_TRUE(agent.addNewKey("authorized"));
  ASSERT_TRUE(agent.addNewKey("other"));
  // Only this key is authorized at the sshd.
  ASSERT_TRUE(sshd_->authorize(agent.publicKeyLine("authorized")));

  // The fingerprint is read from the .pub file beside the key's private file.
  json answer = viaAgent(agent, fingerprintOf(agent.privateKeyPath("authorized") + ".pub"), "echo chosen");
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  // stdout arrives base64-encoded.
  EXPECT_EQ(answer.value("stdout", ""), base64Encode("chosen\n"));

  // Choosing the other key must fail even though the agent also holds the authorized one. This
  // shows that only the chosen key is offered.
  answer = viaAgent(agent, fingerprintOf(agent.privateKeyPath("other") + ".pub"));
  EXPECT_EQ(answer.value("error", ""),
            "sshexec: handshake 127.0.0.1:" + std::to_string(sshd_->port()) +
                ": unable to authenticate: the server refused the public key");
  EXPECT_EQ(answer.value("errorKind", ""), "auth_refused");
}

}  // namespace
}  // namespace sshexec
