// The helper's request/response frame: the wire records, the request reader,
// the response writer, dispatch by operation and the clean-up actions that
// run after the response. One request per process, handled on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "io.h"
#include "secret.h"
#include "sshexec.h"

namespace sshexec {

// The largest request body accepted.
inline constexpr std::size_t maxHelperRequestBytes = 1048576;

// The decoded request. Absent members leave the zero value. The secret
// members are wiped when the request is destroyed.
struct HelperRequest {
  std::string Op;
  std::string Passphrase;
  std::string Host;
  std::string User;
  int64_t Port = 0;
  std::string HostKey;  // "hostKeyPolicy"
  std::string Command;
  int64_t TimeoutS = 0;
  std::string KnownHostsPath;
  std::string RecordPath;
  bool ReturnCast = false;
  int64_t AgentFD = 0;
  std::string PrivateKeyB64;

  HelperRequest() = default;
  HelperRequest(const HelperRequest&) = delete;
  HelperRequest& operator=(const HelperRequest&) = delete;
  ~HelperRequest();
};

// The one response; members are written in declaration order.
struct HelperResponse {
  std::string Stdout;   // base64
  std::string Stderr;   // base64
  int64_t ExitCode = 0;
  int64_t BytesOut = 0;
  bool Truncated = false;       // omitted when false
  int64_t DurationMs = 0;
  std::string HostKeyFP;
  bool NewHostKey = false;
  std::string Recording;        // omitted when empty
  std::string CastB64;          // omitted when empty
  std::string NormalizedKeyB64; // omitted when empty
  std::string Error;            // omitted when empty
};

// The fixed answer for a missing or undecodable inline key.
inline constexpr const char* missingKeyMessage = "kx-ssh: missing/invalid private key";

// Clean-up actions of an operation branch. They run after the response has
// been written, last registered first, on every way out of RunHelper
// (the destructor runs whatever is left when an exception passes).
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { runAll(); }

  void add(std::function<void()> action) { actions_.push_back(std::move(action)); }
  // Runs and forgets every registered action. An action that throws does
  // not stop the ones registered before it.
  void runAll() noexcept;

 private:
  std::vector<std::function<void()>> actions_;
};

// The key source of the exec operation: exactly one key, the decoded
// request bytes. The bytes are not copied here and stay owned (and wiped) by
// whoever made the staticKey; SecretValue ignores the name, never fails, and
// returns a fresh copy for the caller to wipe.
class staticKey final : public KeyResolver {
 public:
  explicit staticKey(std::string_view pem) : pem(pem) {}
  ErrorOr<SecretBytes> SecretValue(std::string_view) override { return SecretBytes(pem); }

  const std::string_view pem;
};

// Reads the source to its end (at most maxHelperRequestBytes + 1 bytes) and
// fills `req`. The body buffer is zeroed on every way out after the read.
Error decodeHelperRequest(ByteSource& r, HelperRequest& req);
// The same with a caller-provided body buffer, so tests can see that it ends
// up zeroed.
Error decodeHelperRequest(ByteSource& r, HelperRequest& req, std::vector<char>& body);

// Encodes `resp` as one compact JSON line and hands it to `w` in a single
// write, which takes the whole line unless the sink stops taking bytes for
// good (FdSink waits for a slow reader). Returns the sink's error, or
// "short write" when the sink took less without one.
Error writeResp(ByteSink& w, const HelperResponse& resp);
// The encoded line without its LF (tests and the recording share the rules).
std::string encodeResponse(const HelperResponse& resp);

// Reads one request, runs its operation, writes exactly one response and
// returns the error of that write. The clean-up actions run before it
// returns.
Error RunHelper(ByteSource& r, ByteSink& w);

// The operation branches. Each builds one response, writes it through
// writeResp and returns writeResp's result; clean-up goes into `cleanups`.
Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups);
// The same with a caller-provided buffer for the decoded key, so tests can
// see that it ends up zeroed after the response.
Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                         const std::shared_ptr<SecretBytes>& decoded);
Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups);
// The same with a caller-provided buffer for the decoded inline key, so
// tests can see that it ends up zeroed after the response.
Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                 const std::shared_ptr<SecretBytes>& decoded);

// The longest time limit a request may ask for, in seconds (one day).
inline constexpr std::int64_t maxTimeoutSeconds = 86400;

// The request's time limit brought into range: 0 to maxTimeoutSeconds stay
// as they are (0: the default), anything else becomes 30.
std::int64_t clampTimeoutSeconds(std::int64_t timeoutS);

// The exec response for Exec's outcome: the Result's members when there is
// one (with castB64 from `castBuf` when it is given), the error's text
// beside them.
HelperResponse execResponse(const ExecResult& outcome, const StringSink* castBuf);

}  // namespace sshexec
