// Base64 encoding and decoding with the protocol's rules.
#include "sshexec/codec/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace sshexec {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto decodeTable = makeDecodeTable();

// Every pair of symbols for a 12-bit value: one lookup gives two output
// characters.
constexpr std::array<char, 8192> makePairTable() {
  std::array<char, 8192> pairs{};
  for (int i = 0; i < 4096; ++i) {
    pairs[2 * i] = alphabet[i >> 6];
    pairs[2 * i + 1] = alphabet[i & 63];
  }
  return pairs;
}
constexpr auto pairTable = makePairTable();

inline void putPair(char* out, uint32_t twelveBits) { std::memcpy(out, &pairTable[2 * twelveBits], 2); }

std::string encode(std::string_view in, bool pad) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t whole = in.size() / 3 * 3;
  const std::size_t rest = in.size() - whole;
  std::string out(base64EncodedSize(in.size()), '\0');
  base64EncodeGroups(bytes, whole, out.data());
  if (rest != 0) {
    base64EncodeLast(bytes + whole, rest, out.data() + whole / 3 * 4);
    if (!pad) out.resize(out.size() - (3 - rest));
  }
  return out;
}

Error illegalAt(std::size_t offset) {
  return errorf("illegal base64 data at input byte %d", static_cast<unsigned long long>(offset));
}

// Decodes group by group, appending through `emit(byte)`. Quanta of four
// symbols; a quantum may end in "==" or "=" and must then be the last
// thing in the input apart from CR and LF.
template <typename Emit>
Error decode(std::string_view text, Emit&& emit) {
  std::size_t pos = 0;
  const auto skipNewlines = [&] {
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
  };
  while (true) {
    skipNewlines();
    if (pos == text.size()) return Error();
    uint32_t acc = 0;
    int have = 0;       // symbols of this quantum
    int padding = 0;    // "=" seen in this quantum
    std::size_t quantumStart = pos;
    while (have + padding < 4) {
      skipNewlines();
      if (pos == text.size()) {
        // A quantum cut short (no padding written) is refused, as the
        // padded encoding requires whole quanta.
        return illegalAt(have + padding == 0 ? quantumStart : pos);
      }
      const unsigned char c = static_cast<unsigned char>(text[pos]);
      if (c == '=') {
        // Padding may only stand at places 3 and 4 of a quantum.
        if (have < 2) return illegalAt(pos);
        ++padding;
        ++pos;
        continue;
      }
      if (padding) return illegalAt(pos);  // a symbol after "="
      const int8_t v = decodeTable[c];
      if (v < 0) return illegalAt(pos);
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++have;
      ++pos;
    }
    if (padding == 1 && have != 3) return illegalAt(pos - 1);
    acc <<= 6 * padding;
    emit(static_cast<char>((acc >> 16) & 0xFF));
    if (have >= 3) emit(static_cast<char>((acc >> 8) & 0xFF));
    if (have == 4) emit(static_cast<char>(acc & 0xFF));
    if (padding) {
      skipNewlines();
      if (pos != text.size()) return illegalAt(pos);
      return Error();
    }
  }
}

}  // namespace

void base64EncodeGroups(const unsigned char* in, std::size_t n, char* out) noexcept {
  const unsigned char* const end = in + n;
  // Two groups per step from one eight-byte load (its first six bytes)
  // while eight bytes remain readable; the rest one group at a time.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - in >= 8) {
      uint64_t word;
      std::memcpy(&word, in, 8);
      const uint64_t v = __builtin_bswap64(word) >> 16;
      putPair(out, static_cast<uint32_t>(v >> 36));
      putPair(out + 2, static_cast<uint32_t>(v >> 24) & 0xFFF);
      putPair(out + 4, static_cast<uint32_t>(v >> 12) & 0xFFF);
      putPair(out + 6, static_cast<uint32_t>(v) & 0xFFF);
      in += 6;
      out += 8;
    }
  }
  while (in < end) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    putPair(out, v >> 12);
    putPair(out + 2, v & 0xFFF);
    in += 3;
    out += 4;
  }
}

void base64EncodeLast(const unsigned char* in, std::size_t n, char* out) noexcept {
  uint32_t v = uint32_t{in[0]} << 16;
  if (n == 2) v |= uint32_t{in[1]} << 8;
  out[0] = alphabet[(v >> 18) & 63];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = n == 2 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::string base64Encode(std::string_view bytes) { return encode(bytes, true); }
std::string base64EncodeUnpadded(std::string_view bytes) { return encode(bytes, false); }

Error base64Decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  return decode(text, [&](char b) { out += b; });
}

Error base64Decode(std::string_view text, SecretBytes& out) {
  // Size the buffer once so that no partial copy is left by growth.
  SecretBytes buf(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  Error err = decode(text, [&](char b) { buf.data()[n++] = static_cast<unsigned char>(b); });
  buf.resize(n);
  if (err) return err;  // buf wipes itself
  out = std::move(buf);
  return Error();
}

}  // namespace sshexec
