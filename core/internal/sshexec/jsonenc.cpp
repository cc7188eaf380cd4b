// JSON string escaping. A fast path copies runs of bytes that need no
// escape, since recordings push megabytes of terminal output through here.
#include "jsonenc.h"

#include <array>

#include "text.h"

namespace sshexec {
namespace {

// 1 for ASCII bytes that are copied as they are.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}
constexpr auto kPlain = makePlainTable();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJSONString(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  std::size_t i = 0;
  std::size_t runStart = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune d = decodeRune(bytes.substr(i));
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(bytes.data() + runStart, i - runStart);
      if (d.valid) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
        i += d.size;
      } else {
        out += "\\ufffd";
        ++i;
      }
      runStart = i;
      continue;
    }
    out.append(bytes.data() + runStart, i - runStart);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // control bytes and < > &
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    runStart = i;
  }
  out.append(bytes.data() + runStart, n - runStart);
  out += '"';
}

}  // namespace sshexec
