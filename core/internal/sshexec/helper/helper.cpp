// RunHelper (dispatch by operation), the clean-up list and the operation
// branches: exec and normalize_key.
#include "sshexec/helper/helper.h"
#include "sshexec/helper/helper_testing.h"

#include <chrono>
#include <exception>
#include <memory>

#include "sshexec/keys/agent.h"
#include "sshexec/codec/base64.h"
#include "sshexec/codec/fingerprint.h"
#include "sshexec/helper/version.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/output/recording.h"
#include "sshexec/base/secret.h"
#include "sshexec/exec/sshexec.h"
#include "sshexec/keys/statickey.h"

namespace sshexec {

void Cleanups::runAll() noexcept {
  while (!actions_.empty()) {
    std::function<void()> action = std::move(actions_.back());
    actions_.pop_back();
    try {
      action();
    } catch (...) {
      // A failed clean-up must not keep the earlier ones from running.
    }
  }
}

namespace {

// Tells whether the branch got as far as writing, so that an exception
// after the response does not produce a second line.
class WatchedSink final : public ByteSink {
 public:
  explicit WatchedSink(ByteSink& inner) : inner_(inner) {}
  ErrorOr<std::size_t> write(std::string_view data) override {
    written_ = true;
    return inner_.write(data);
  }
  bool written() const { return written_; }

 private:
  ByteSink& inner_;
  bool written_ = false;
};

Error errorResponse(ByteSink& w, const Error& err) {
  HelperResponse resp;
  setError(resp, err);
  return writeResp(w, resp);
}

// The answer for a missing or undecodable inline key.
Error missingKey() { return withMarker(Error::make(missingKeyMessage), ErrNoKey); }

}  // namespace

Error RunHelper(ByteSource& r, ByteSink& w, const Context& ctx) {
  Cleanups cleanups;  // declared first: runs after the response on every way out
  WatchedSink sink(w);
  Error result;
  try {
    HelperRequest req;
    if (Error err = decodeHelperRequest(r, req)) {
      // A read that the context cut short is no fault of the request.
      if (errorIs(err, ErrCanceled)) {
        result = errorResponse(sink, errorf("kx-ssh: %w", err));
      } else {
        result = errorResponse(sink, withMarker(errorf("kx-ssh: bad request: %w", err), ErrBadRequest));
      }
    } else if (req.Op == "normalize_key") {
      result = handleNormalizeKey(req, sink, cleanups, ctx);
    } else if (req.Op == "exec" || req.Op.empty()) {
      result = handleExec(req, sink, cleanups, ctx);
    } else if (req.Op == "version") {
      result = handleVersion(sink);
    } else {
      result = errorResponse(sink, withMarker(errorf("kx-ssh: unsupported operation %q", req.Op), ErrBadRequest));
    }
  } catch (const std::exception& e) {
    // No exception (out of memory while decoding, say) may cost the host
    // its response line.
    if (!sink.written()) result = errorResponse(w, Error::make(std::string("kx-ssh: internal error: ") + e.what()));
  }
  cleanups.runAll();
  return result;
}

HelperResponse execResponse(ExecResult outcome, std::shared_ptr<const ByteProducer> castBuf) {
  HelperResponse resp;
  if (outcome.result) {
    Result& r = *outcome.result;
    resp.Stdout = std::move(r.Stdout);
    resp.Stderr = std::move(r.Stderr);
    resp.ExitCode = r.ExitCode;
    resp.BytesOut = r.BytesOut;
    resp.Truncated = r.Truncated;
    // Whole milliseconds, the remainder dropped.
    resp.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count();
    resp.HostKeyFP = r.HostKeyFP;
    resp.NewHostKey = r.NewHostKey;
    resp.Recording = r.Recording;
    resp.Cast = std::move(castBuf);
  }
  setError(resp, outcome.err);
  // Beside the server's key, the one on record, only where they differ.
  if (outcome.result && resp.Kind == ErrorKind::hostKeyMismatch) resp.KnownHostKeyFP = outcome.result->KnownHostKeyFP;
  return resp;
}

std::int64_t clampTimeoutSeconds(std::int64_t timeoutS) {
  return timeoutS >= 0 && timeoutS <= maxTimeoutSeconds ? timeoutS : 30;
}

namespace {

Error execBranch(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                 const std::shared_ptr<SecretBytes>& decoded, const Context& ctx) {
  // Descriptors 1 and 2 are the helper's own response and error channels;
  // taking one over as the agent would lose the response.
  if (req.AgentFD == 1 || req.AgentFD == 2) {
    return errorResponse(w, withMarker(errorf("kx-ssh: bad agent fd %d", static_cast<long long>(req.AgentFD)),
                                       ErrAgentUnusable));
  }
  // Cancelled while the request was read or decoded: nothing has started,
  // and nothing will.
  if (ctx.done()) return errorResponse(w, ctx.err());
  const std::int64_t seconds = clampTimeoutSeconds(req.TimeoutS);
  const Duration limit = std::chrono::seconds(seconds);

  Opts opts;
  opts.Timeout = limit;
  std::shared_ptr<KeyResolver> keys;
  if (req.AgentFD > 0) {
    // Checked before the descriptor is taken over: a fingerprint of another
    // form can match no key.
    if (!req.AgentKeyFP.empty() && !isFingerprint(req.AgentKeyFP)) {
      const Error invalid = errorf("kx-ssh: invalid agentKeyFp %q: want %q and 43 base64 characters",
                                   req.AgentKeyFP, "SHA256:");
      return errorResponse(w, withMarker(invalid, ErrBadRequest));
    }
    // The inline key is not even decoded on this path.
    auto agent = agentSignerWithTimeout(req.AgentFD, seconds > 0 ? limit : defaultTimeout, req.AgentKeyFP, ctx);
    if (!agent) return errorResponse(w, withMarker(agent.error(), ErrAgentUnusable));
    // The connection stays open until the response is out: the signer
    // works through it during authentication.
    auto held = std::make_shared<AgentConn>(std::move(agent->conn));
    cleanups.add([held] { (void)held->close(); });
    opts.Signer = std::move(agent->signer);
  } else {
    // Registered before decoding, so that a partly decoded key is wiped
    // too; the clean-up shares the buffer and runs after the response.
    cleanups.add([decoded] { decoded->wipe(); });
    if (base64Decode(req.PrivateKeyB64, *decoded) || decoded->empty()) return errorResponse(w, missingKey());
    // The resolver reads the buffer itself, not a copy.
    keys = std::make_shared<staticKey>(decoded->view());
  }
  const Executor executor = New(std::move(keys), req.KnownHostsPath, limit);

  std::shared_ptr<CastMemory> castBuf;
  if (req.ReturnCast) {
    castBuf = std::make_shared<CastMemory>();
    opts.RecordMemory = castBuf;
  } else {
    opts.RecordPath = req.RecordPath;
  }

  HostRef ref;
  ref.Addr = req.Host;
  ref.User = req.User;
  ref.Port = req.Port;
  ref.HostKey = req.HostKey;
  ref.KeyName = "stdin";
  ExecResult outcome = executor.Exec(ctx, ref, req.Command, opts);
  return writeResp(w, execResponse(std::move(outcome), std::move(castBuf)));
}

// The key work is bounded (a key derivation's cost is checked before it
// starts) and is not broken off: a context that ended meanwhile only
// replaces the answer.
Error normalizeKeyBranch(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                         const std::shared_ptr<SecretBytes>& decoded, const Context& ctx) {
  // Registered before decoding, so that a partly decoded key is wiped too;
  // the clean-up shares the buffer and runs after the response.
  cleanups.add([decoded] { decoded->wipe(); });
  if (base64Decode(req.PrivateKeyB64, *decoded) || decoded->empty()) {
    return errorResponse(w, ctx.done() ? ctx.err() : missingKey());
  }

  auto normalized = NormalizeKey(decoded->view(), req.Passphrase);
  HelperResponse resp;
  // The key, when there is one, is wiped by its own buffer's destructor.
  if (ctx.done()) return errorResponse(w, ctx.err());
  if (!normalized) return errorResponse(w, normalized.error());
  resp.NormalizedKeyB64 = base64Encode(normalized->view());
  Error written = writeResp(w, resp);
  zero(resp.NormalizedKeyB64);
  return written;
}

}  // namespace

Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups, const Context& ctx) {
  return execBranch(req, w, cleanups, std::make_shared<SecretBytes>(), ctx);
}

Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                 const std::shared_ptr<SecretBytes>& decoded) {
  return execBranch(req, w, cleanups, decoded, Context::background());
}

Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups, const Context& ctx) {
  return normalizeKeyBranch(req, w, cleanups, std::make_shared<SecretBytes>(), ctx);
}

Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                         const std::shared_ptr<SecretBytes>& decoded) {
  return normalizeKeyBranch(req, w, cleanups, decoded, Context::background());
}

Error handleVersion(ByteSink& w) {
  HelperResponse resp;
  resp.Version = helperVersion;
  resp.Protocol = helperProtocol;
  return writeResp(w, resp);
}

}  // namespace sshexec
