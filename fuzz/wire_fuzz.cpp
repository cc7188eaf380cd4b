// libFuzzer target: the SSH wire codec. Any sequence of reads over any bytes
// must agree with a plain model of the encoding (what fits is read, what
// does not fit or is refused fails the reader for good and hands out
// nothing), never read past the buffer, and whatever was read must encode
// back to exactly the bytes it came from. Every number read, and every
// string taken as a magnitude, must also survive the shortest mpint form:
// written, it reads back as the same non-negative value.
//
// Input: one byte n (mod 32), then n bytes naming the reads in order (each
// mod 5: u8, u32, string, text, mpint), then the buffer to read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshexec/base/secret.h"
#include "sshexec/codec/wire.h"

namespace sshexec {
namespace {

enum Op { readU8, readU32, readString, readText, readMpint, opCount };

// The value without its leading zero bytes.
WireBytes stripZeros(WireBytes b) {
  while (!b.empty() && b.front() == 0) b = b.subspan(1);
  return b;
}

bool sameValue(WireBytes a, WireBytes b) { return asText(stripZeros(a)) == asText(stripZeros(b)); }

// The shortest mpint of `magnitude`, into both kinds of buffer the codec
// writes to: the same bytes, which read back as the same value, with no
// needless zero byte in front.
void checkMpintForm(WireBytes magnitude) {
  std::string plain;
  putMpint(plain, magnitude);
  SecretBytes secret;
  putMpint(secret, magnitude);
  if (secret.view() != plain) std::abort();

  WireReader r(plain);
  WireBytes back;
  if (r.mpint(back) != MpintRead::ok || !r.done()) std::abort();
  if (!sameValue(back, magnitude)) std::abort();
  if (stripZeros(magnitude).empty()) {
    if (!back.empty()) std::abort();  // zero is the empty string
  } else if (back[0] == 0 && (back.size() < 2 || (back[1] & 0x80) == 0)) {
    std::abort();  // a zero byte only where the sign needs one
  }
}

// The big-endian uint32 at `at`, read without the codec.
std::uint32_t be32(WireBytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

}  // namespace
}  // namespace sshexec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sshexec;
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(data[0] % 32, size - 1);
  const WireBytes ops(data + 1, count);
  // The buffer ends where the fuzzer's input ends, so AddressSanitizer sees
  // any read past it.
  const WireBytes buf(data + 1 + count, size - 1 - count);

  WireReader r(buf);
  std::string encoded;       // every field read, written again
  std::size_t pos = 0;       // the model's position
  bool failed = false;       // the model's verdict so far
  static const unsigned char sentinel[1] = {0x5a};
  const WireBytes untouched(sentinel, 1);

  for (const unsigned char opByte : ops) {
    const Op op = static_cast<Op>(opByte % opCount);
    const std::size_t left = failed ? 0 : buf.size() - pos;
    switch (op) {
      case readU8: {
        unsigned char v = 0x5a;
        const bool fits = !failed && left >= 1;
        if (r.u8(v) != fits) std::abort();
        if (!fits) {
          if (v != 0x5a) std::abort();
          failed = true;
          break;
        }
        if (v != buf[pos]) std::abort();
        encoded += static_cast<char>(v);
        pos += 1;
        break;
      }
      case readU32: {
        std::uint32_t v = 0x5a5a5a5a;
        const bool fits = !failed && left >= 4;
        if (r.u32(v) != fits) std::abort();
        if (!fits) {
          if (v != 0x5a5a5a5a) std::abort();
          failed = true;
          break;
        }
        if (v != be32(buf, pos)) std::abort();
        char b[4];
        encodeU32(v, b);
        if (decodeU32(b) != v) std::abort();
        putU32(encoded, v);
        pos += 4;
        break;
      }
      case readString:
      case readText:
      case readMpint: {
        const bool fits = !failed && left >= 4 && be32(buf, pos) <= left - 4;
        const bool refused = fits && be32(buf, pos) > 0 && (buf[pos + 4] & 0x80) != 0;
        WireBytes v = untouched;
        bool ok = false;
        if (op == readString) {
          ok = r.string(v);
        } else if (op == readText) {
          std::string_view t = asText(untouched);
          ok = r.text(t);
          v = asBytes(t);
        } else {
          const MpintRead got = r.mpint(v);
          const MpintRead want = !fits ? MpintRead::truncated : refused ? MpintRead::negative : MpintRead::ok;
          if (got != want) std::abort();
          ok = got == MpintRead::ok;
        }
        const bool want = fits && !(op == readMpint && refused);
        if (ok != want) std::abort();
        if (!ok) {
          if (v.data() != untouched.data() || v.size() != 1) std::abort();
          failed = true;
          break;
        }
        // A view into the buffer, right after its length.
        if (v.data() != buf.data() + pos + 4 || v.size() != be32(buf, pos)) std::abort();
        putString(encoded, v);
        pos += 4 + v.size();
        checkMpintForm(v);
        break;
      }
      case opCount:
        std::abort();
    }
    if (r.ok() == failed) std::abort();
  }

  // What was read encodes back to the bytes it came from; the rest is
  // exactly what follows them, or nothing once a read failed.
  if (asText(buf.first(pos)) != encoded) std::abort();
  if (failed) {
    if (r.ok() || r.done() || !r.rest().empty()) std::abort();
    unsigned char b = 0;
    if (r.u8(b)) std::abort();
  } else {
    if (r.rest().data() != buf.data() + pos || r.rest().size() != buf.size() - pos) std::abort();
    if (r.done() != (pos == buf.size())) std::abort();
  }
  return 0;
}
