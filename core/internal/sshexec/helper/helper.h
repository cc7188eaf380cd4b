// The helper's top level: RunHelper (read one request, dispatch by
// operation, write one response), the clean-up actions that run after the
// response, and the operation branches. One request per process, handled on
// one thread. The request reader lives in request.h, the response writer in
// response.h; this header stays free of libssh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/helper/request.h"
#include "sshexec/helper/response.h"

namespace sshexec {

struct ExecResult;  // exec/result.h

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

// Reads one request, runs its operation, writes exactly one response and
// returns the error of that write. The clean-up actions run before it
// returns. Without a context it runs under one that never ends.
//
// `ctx` ends the run early (the process ends it on a termination signal),
// and the answer is still one response, whose error wraps the context's
// error: a read of `r` that fails with the context's error is answered
// "kx-ssh: %w" with the read's error (so `r` should wait on `ctx`, as an
// FdSource made with it does); an exec stops in whatever phase it is in
// (see handleExec); normalize_key finishes its bounded work, then answers
// with the context's error instead of the key.
Error RunHelper(ByteSource& r, ByteSink& w, const Context& ctx = Context::background());

// The operation branches. Each builds one response, writes it through
// writeResp and returns writeResp's result; clean-up goes into `cleanups`.
// Without a context they run under one that never ends.
//
// handleExec under a context that has ended before it starts answers with
// the context's error and starts nothing; one that ends during the run stops
// the agent's key listing (the error "kx-ssh: agent offered no signer: %w"
// with the context's error) or Exec, which asks the server to kill a running
// command, closes the connection, finalises the recording and reports the
// end among its errors' causes.
Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                         const Context& ctx = Context::background());
Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                 const Context& ctx = Context::background());
// The version operation reads no member and answers with `version` and
// `protocol` only.
Error handleVersion(ByteSink& w);

// The revision of the request and response protocol the version operation
// reports: 2 adds errorKind, knownHostKeyFp, agentKeyFp and the version
// operation itself. A helper that knows no version operation speaks 1.
inline constexpr std::int64_t helperProtocol = 2;

// The longest time limit a request may ask for, in seconds (one day).
inline constexpr std::int64_t maxTimeoutSeconds = 86400;

// The request's time limit brought into range: 0 to maxTimeoutSeconds stay
// as they are (0: the default), anything else becomes 30.
std::int64_t clampTimeoutSeconds(std::int64_t timeoutS);

// The exec response for Exec's outcome: the Result's members when there is
// one (its captured output moved in, and the recording `castBuf` for
// castB64 when it is given), the error's text and kind beside them, and
// after a host key mismatch the recorded key's fingerprint.
HelperResponse execResponse(ExecResult outcome, std::shared_ptr<const ByteProducer> castBuf);

}  // namespace sshexec
