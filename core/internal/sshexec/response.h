// The helper's response: its record and the writer that sends it as one
// compact JSON line.
#pragma once

#include <cstdint>
#include <string>

#include "errors.h"
#include "io.h"

namespace sshexec {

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

// Encodes `resp` as one compact JSON line and hands it to `w` in a single
// write, which takes the whole line unless the sink stops taking bytes for
// good (FdSink waits for a slow reader). Returns the sink's error, or
// ErrShortWrite when the sink took less without one.
Error writeResp(ByteSink& w, const HelperResponse& resp);
// The encoded line without its LF (tests and the recording share the rules).
std::string encodeResponse(const HelperResponse& resp);

}  // namespace sshexec
