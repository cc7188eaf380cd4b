// The SSH wire encoding (RFC 4251, section 5) as the key container, the
// agent protocol and public key blobs use it: big-endian uint32, strings
// as a uint32 length and that many bytes, and mpints. Reading is
// bounds-checked throughout; writing appends to any buffer with
// append(std::string_view) (std::string, SecretBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sshexec {

using WireBytes = std::span<const unsigned char>;

inline std::string_view asText(WireBytes bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline WireBytes asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// What reading an mpint found.
enum class MpintRead {
  ok,         // a non-negative number (zero included)
  truncated,  // the length or the bytes run past the end
  negative,   // the sign bit of the first byte is set
};

// Reads fields off the front of a buffer it does not own. Every read checks
// the length it needs against what is left; a read that does not fit takes
// nothing, returns false and leaves the reader failed, so that every later
// read fails too and ok() stays false. Fields read are views into the
// buffer, valid as long as it is.
class WireReader {
 public:
  explicit WireReader(WireBytes data) noexcept : rest_(data) {}
  explicit WireReader(std::string_view data) noexcept : rest_(asBytes(data)) {}
  explicit WireReader(std::string&&) = delete;  // would dangle

  // No read has failed so far.
  bool ok() const noexcept { return ok_; }
  // No read has failed and nothing is left.
  bool done() const noexcept { return ok_ && rest_.empty(); }
  // What is left unread (empty once a read failed).
  WireBytes rest() const noexcept { return rest_; }

  bool u8(unsigned char& v) noexcept;
  bool u32(std::uint32_t& v) noexcept;
  // A string's bytes.
  bool string(WireBytes& v) noexcept;
  // A string's bytes as text; nothing about their content is checked.
  bool text(std::string_view& v) noexcept;
  // An mpint's magnitude, big-endian, exactly as written (zero is empty).
  // Negative numbers are refused and leave the reader failed, as a read
  // past the end does; `magnitude` is then left as it was. Leading zero
  // bytes beyond the one the sign needs are accepted and kept: they change
  // no value, and keys written with them are otherwise well-formed. A bound
  // on the number's size applies to the bytes as written.
  MpintRead mpint(WireBytes& magnitude) noexcept;

 private:
  bool fail() noexcept {
    ok_ = false;
    rest_ = {};
    return false;
  }

  WireBytes rest_;
  bool ok_ = true;
};

// The big-endian encoding of `v`, and back.
void encodeU32(std::uint32_t v, char out[4]) noexcept;
std::uint32_t decodeU32(const char in[4]) noexcept;

template <typename Out>
void putU32(Out& out, std::uint32_t v) {
  char b[4];
  encodeU32(v, b);
  out.append(std::string_view(b, 4));
}

// A string: its length, then its bytes. The caller keeps `s` below 4 GiB
// (every field written here is bounded far below that).
template <typename Out>
void putString(Out& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
template <typename Out>
void putString(Out& out, WireBytes s) {
  putString(out, asText(s));
}

// The mpint of the non-negative number whose big-endian magnitude is
// `magnitude`: the shortest two's complement form, so leading zero bytes
// are dropped and one zero byte is put in front when the top bit of the
// first byte is set; zero is the empty string.
template <typename Out>
void putMpint(Out& out, WireBytes magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  const bool signByte = !magnitude.empty() && (magnitude.front() & 0x80) != 0;
  putU32(out, static_cast<std::uint32_t>(magnitude.size() + (signByte ? 1 : 0)));
  if (signByte) out.append(std::string_view("\0", 1));
  out.append(asText(magnitude));
}

}  // namespace sshexec
