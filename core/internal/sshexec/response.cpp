// The response writer: encodes HelperResponse as one JSON line and writes it
// in a single write, wiping the staged line afterwards.
#include "response.h"

#include <exception>

#include "jsonenc.h"
#include "secret.h"

namespace sshexec {

namespace {

// Room reserved beyond the variable texts for the fixed part of the line:
// the twelve member names with their quotes, colons and commas, the quotes
// of the text values, three integers of at most 20 characters each, the
// two booleans, the braces and the final LF, about 240 bytes in all. A line
// staged within its reserved room is never reallocated, so no unwiped copy
// of a key it carries is left behind.
constexpr std::size_t fixedResponseRoom = 256;

}  // namespace

std::string encodeResponse(const HelperResponse& resp) {
  std::string out;
  out.reserve(resp.Stdout.size() + resp.Stderr.size() + resp.CastB64.size() +
              resp.NormalizedKeyB64.size() + resp.Error.size() + fixedResponseRoom);
  const auto text = [&](const char* key, const std::string& value) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
    appendJSONString(out, value);
  };
  const auto integer = [&](const char* key, int64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
  };
  const auto boolean = [&](const char* key, bool value) {
    out += ",\"";
    out += key;
    out += value ? "\":true" : "\":false";
  };
  text("stdout", resp.Stdout);
  text("stderr", resp.Stderr);
  integer("exitCode", resp.ExitCode);
  integer("bytesOut", resp.BytesOut);
  if (resp.Truncated) boolean("truncated", true);
  integer("durationMs", resp.DurationMs);
  text("hostKeyFp", resp.HostKeyFP);
  boolean("newHostKey", resp.NewHostKey);
  if (!resp.Recording.empty()) text("recording", resp.Recording);
  if (!resp.CastB64.empty()) text("castB64", resp.CastB64);
  if (!resp.NormalizedKeyB64.empty()) text("normalizedKeyB64", resp.NormalizedKeyB64);
  if (!resp.Error.empty()) text("error", resp.Error);
  out += '}';
  return out;
}

Error writeResp(ByteSink& w, const HelperResponse& resp) {
  std::string line;
  try {
    line = encodeResponse(resp);
  } catch (const std::exception& e) {
    return errorf("kx-ssh: marshal response: %w", Error::make(e.what()));
  }
  line += '\n';  // within the reserved room: no reallocation leaves a copy behind
  auto n = w.write(line);
  // The line may carry a decrypted private key.
  zero(line);
  if (!n) return n.error();
  if (*n != line.size()) return ErrShortWrite;
  return Error();
}

}  // namespace sshexec
