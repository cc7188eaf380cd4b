// The response writer: encodes HelperResponse as one JSON line, staged in a
// fixed buffer and handed to the sink whenever the buffer is full.
//
// The line can be far larger than anything the helper otherwise holds (the
// base64 of 8 MiB of output, and of a recording whose text is up to six
// times its output), so it is never built whole: the base64 members are
// encoded from the bytes straight into the stage, and the other members
// (short texts) are escaped and copied in. Base64 needs no JSON escaping.
#include "sshexec/helper/response.h"
#include "sshexec/helper/response_testing.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "sshexec/codec/base64.h"
#include "sshexec/codec/jsonenc.h"
#include "sshexec/base/secret.h"

namespace sshexec {

namespace {

// The stage, and the line's way into the sink. After the first failure of
// the sink nothing more is written; the failure is kept for finish().
class LineWriter {
 public:
  explicit LineWriter(ByteSink& sink, std::size_t stageBytes)
      : sink_(sink), size_(stageBytes), stage_(new char[stageBytes]) {}
  ~LineWriter() { zero(std::span<char>(stage_.get(), reach_)); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void put(std::string_view text) {
    if (err_) return;  // nothing more reaches the sink anyway
    while (!text.empty()) {
      if (used_ == size_) flush();
      const std::size_t n = std::min(text.size(), size_ - used_);
      std::memcpy(stage_.get() + used_, text.data(), n);
      used_ += n;
      reach_ = std::max(reach_, used_);
      text.remove_prefix(n);
    }
  }

  // A JSON string: escaped into a scratch text, which is wiped.
  void putJSONString(std::string_view value) {
    std::string escaped;
    WipeOnExit wipe(escaped);
    appendJSONString(escaped, value);
    put(escaped);
  }

  // Base64 of bytes that arrive in pieces: whole groups are encoded
  // straight into the stage, the last one or two bytes of a piece wait for
  // the next; finishBase64 pads what is left.
  void putBase64(std::string_view bytes) {
    if (err_) return;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (carried_ != 0) {
      while (carried_ < 3 && n != 0) {
        carry_[carried_++] = *in++;
        --n;
      }
      if (carried_ < 3) return;
      char group[4];
      base64EncodeGroups(carry_, 3, group);
      put(std::string_view(group, 4));
      carried_ = 0;
    }
    while (n >= 3) {
      if (size_ - used_ < 4) {
        // A group that straddles the end of the stage, so that every write
        // but the last is a full stage.
        char group[4];
        base64EncodeGroups(in, 3, group);
        put(std::string_view(group, 4));
        in += 3;
        n -= 3;
        continue;
      }
      const std::size_t groups = std::min(n / 3, (size_ - used_) / 4);
      base64EncodeGroups(in, groups * 3, stage_.get() + used_);
      used_ += groups * 4;
      reach_ = std::max(reach_, used_);
      in += groups * 3;
      n -= groups * 3;
    }
    while (n != 0) {
      carry_[carried_++] = *in++;
      --n;
    }
  }
  void finishBase64() {
    if (carried_ == 0) return;
    char group[4];
    base64EncodeLast(carry_, carried_, group);
    put(std::string_view(group, 4));
    zero(std::span<unsigned char>(carry_, sizeof carry_));
    carried_ = 0;
  }

  // Hands the rest to the sink; returns the first failure of the sink.
  Error finish() {
    flush();
    return err_;
  }

 private:
  void flush() {
    if (!err_ && used_ != 0) {
      auto n = sink_.write(std::string_view(stage_.get(), used_));
      if (!n) {
        err_ = n.error();
      } else if (*n != used_) {
        err_ = ErrShortWrite;
      }
    }
    used_ = 0;
  }

  ByteSink& sink_;
  const std::size_t size_;
  std::unique_ptr<char[]> stage_;
  std::size_t used_ = 0;
  std::size_t reach_ = 0;  // the furthest byte of the stage ever written
  unsigned char carry_[3] = {};
  std::size_t carried_ = 0;
  Error err_;
};

void encodeLine(LineWriter& out, const HelperResponse& resp) {
  bool first = true;
  const auto key = [&](const char* name) {
    out.put(first ? "{\"" : ",\"");
    first = false;
    out.put(name);
    out.put("\":");
  };
  const auto text = [&](const char* name, const std::string& value) {
    key(name);
    out.putJSONString(value);
  };
  const auto base64 = [&](const char* name, std::string_view bytes) {
    key(name);
    out.put("\"");
    out.putBase64(bytes);
    out.finishBase64();
    out.put("\"");
  };
  const auto integer = [&](const char* name, int64_t value) {
    key(name);
    out.put(std::to_string(value));
  };
  const auto boolean = [&](const char* name, bool value) {
    key(name);
    out.put(value ? "true" : "false");
  };
  base64("stdout", resp.Stdout);
  base64("stderr", resp.Stderr);
  integer("exitCode", resp.ExitCode);
  integer("bytesOut", resp.BytesOut);
  if (resp.Truncated) boolean("truncated", true);
  integer("durationMs", resp.DurationMs);
  text("hostKeyFp", resp.HostKeyFP);
  boolean("newHostKey", resp.NewHostKey);
  if (!resp.Recording.empty()) text("recording", resp.Recording);
  if (resp.Cast && !resp.Cast->empty()) {
    key("castB64");
    out.put("\"");
    resp.Cast->produce([&out](std::string_view piece) { out.putBase64(piece); });
    out.finishBase64();
    out.put("\"");
  }
  if (!resp.NormalizedKeyB64.empty()) text("normalizedKeyB64", resp.NormalizedKeyB64);
  if (!resp.ErrorText.empty()) text("error", resp.ErrorText);
  if (const std::string_view kind = errorKindName(resp.Kind); !kind.empty()) text("errorKind", std::string(kind));
  if (!resp.KnownHostKeyFP.empty()) text("knownHostKeyFp", resp.KnownHostKeyFP);
  if (!resp.Version.empty()) text("version", resp.Version);
  if (resp.Protocol != 0) integer("protocol", resp.Protocol);
  out.put("}");
}

}  // namespace

void setError(HelperResponse& resp, const Error& err) {
  if (!err) return;
  resp.ErrorText = err.message();
  resp.Kind = errorKindOf(err);
}

std::string encodeResponse(const HelperResponse& resp) {
  StringSink line;
  LineWriter out(line, responseStageBytes);
  encodeLine(out, resp);
  (void)out.finish();  // a StringSink takes everything
  return std::move(line.bytes);
}

Error writeResp(ByteSink& w, const HelperResponse& resp) {
  try {
    LineWriter out(w, responseStageBytes);
    encodeLine(out, resp);
    out.put("\n");
    return out.finish();
  } catch (const std::exception& e) {
    return errorf("kx-ssh: marshal response: %w", Error::make(e.what()));
  }
}

}  // namespace sshexec
