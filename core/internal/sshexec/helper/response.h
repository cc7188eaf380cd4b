// The helper's response: its record and the writer that sends it as one
// compact JSON line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/helper/error_kind.h"

namespace sshexec {

// The one response; members are written in declaration order. The captured
// output and the inline recording are held as bytes and written as their
// base64 straight into the line, so that no encoded copy of them is ever
// held whole.
struct HelperResponse {
  std::string Stdout;   // captured standard output; written as base64
  std::string Stderr;   // captured standard error; written as base64
  int64_t ExitCode = 0;
  int64_t BytesOut = 0;
  bool Truncated = false;       // omitted when false
  int64_t DurationMs = 0;
  std::string HostKeyFP;
  bool NewHostKey = false;
  std::string Recording;        // omitted when empty
  // The recording kept in memory; written as base64 in castB64, which is
  // omitted when this is absent or empty.
  std::shared_ptr<const ByteProducer> Cast;
  std::string NormalizedKeyB64; // omitted when empty
  std::string ErrorText;        // "error"; omitted when empty
  // Members added later come after ErrorText, each omitted when empty (so a
  // response that sets none of them reads as it did before they existed).
  ErrorKind Kind = ErrorKind::none;  // "errorKind"; set together with ErrorText
  std::string KnownHostKeyFP;        // "knownHostKeyFp"
  std::string Version;               // "version"
  int64_t Protocol = 0;              // "protocol"
};

// Sets ErrorText to `err`'s text and Kind to its kind; nothing for success.
void setError(HelperResponse& resp, const Error& err);

// The fixed answer for a missing or undecodable inline key.
inline constexpr const char* missingKeyMessage = "kx-ssh: missing/invalid private key";

// The most bytes of a response line staged before they are handed to the
// sink: a line up to this size goes out in one write, a longer one in
// consecutive writes of this size and a last one.
inline constexpr std::size_t responseStageBytes = 65536;

// Encodes `resp` as one compact JSON line with its LF and hands it to `w`,
// in one write when it fits responseStageBytes, else in consecutive writes
// (nothing else reaches `w` in between). Each write takes its whole piece
// unless the sink stops taking bytes for good (FdSink waits for a slow
// reader). Returns the sink's error, or ErrShortWrite when the sink took less
// without one; nothing more is written after either. An encoding failure
// (out of memory) is "kx-ssh: marshal response: %w"; in a line longer than
// the stage, what went out before it stays out, unterminated, just as after
// a sink that fails midway. The staged bytes are wiped: the line may carry a
// key.
Error writeResp(ByteSink& w, const HelperResponse& resp);

}  // namespace sshexec
