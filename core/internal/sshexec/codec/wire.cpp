// Bounds-checked reading of the SSH wire encoding.
#include "sshexec/codec/wire.h"

namespace sshexec {

bool WireReader::u8(unsigned char& v) noexcept {
  if (!ok_ || rest_.empty()) return fail();
  v = rest_[0];
  rest_ = rest_.subspan(1);
  return true;
}

bool WireReader::u32(std::uint32_t& v) noexcept {
  if (!ok_ || rest_.size() < 4) return fail();
  v = decodeU32(reinterpret_cast<const char*>(rest_.data()));
  rest_ = rest_.subspan(4);
  return true;
}

bool WireReader::string(WireBytes& v) noexcept {
  // Checked as a whole: a length that fits but whose bytes do not takes
  // nothing, not even the length.
  if (!ok_ || rest_.size() < 4) return fail();
  const std::uint32_t n = decodeU32(reinterpret_cast<const char*>(rest_.data()));
  if (n > rest_.size() - 4) return fail();
  v = rest_.subspan(4, n);
  rest_ = rest_.subspan(4 + static_cast<std::size_t>(n));
  return true;
}

bool WireReader::text(std::string_view& v) noexcept {
  WireBytes b;
  if (!string(b)) return false;
  v = asText(b);
  return true;
}

MpintRead WireReader::mpint(WireBytes& magnitude) noexcept {
  WireBytes b;
  if (!string(b)) return MpintRead::truncated;
  // A refused field fails the reader like a short one: nothing after it
  // can be read as if the refused number had been a good one.
  if (!b.empty() && (b.front() & 0x80) != 0) {
    fail();
    return MpintRead::negative;
  }
  magnitude = b;
  return MpintRead::ok;
}

void encodeU32(std::uint32_t v, char out[4]) noexcept {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

std::uint32_t decodeU32(const char in[4]) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace sshexec
