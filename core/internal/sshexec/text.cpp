// UTF-8 decoding, white-space trimming and quoting.
#include "text.h"

namespace sshexec {

DecodedRune decodeRune(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{0xFFFD, 1, false};
  std::size_t need;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  if (text.size() < need) return bad;
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return bad;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need, true};
}

bool isUnicodeSpace(char32_t r) noexcept {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    const DecodedRune d = decodeRune(text);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  // Trailing side: step back over one rune at a time. A UTF-8 sequence is at
  // most four bytes, so try the shortest suffix that decodes to exactly its
  // own length.
  while (!text.empty()) {
    bool trimmed = false;
    for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
      const DecodedRune d = decodeRune(text.substr(text.size() - n));
      if (d.valid && d.size == n) {
        if (isUnicodeSpace(d.rune)) {
          text.remove_suffix(n);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

namespace {

// Printable in the sense of Go's strconv.IsPrint for the characters a path
// or a name realistically holds: everything from U+00A0 up is printable
// except white space other than the ASCII space (U+00A0, U+3000, ...) and
// the few format and separator characters that would hide in a message.
bool isPrintableRune(char32_t r) noexcept {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (isUnicodeSpace(r)) return r == ' ';
  switch (r) {
    case 0xAD: case 0x2028: case 0x2029: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      return !(r >= 0x200B && r <= 0x200F) && !(r >= 0x202A && r <= 0x202E) &&
             !(r >= 0x2060 && r <= 0x206F);
  }
}

void appendHex(std::string& out, unsigned long value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedRune d = decodeRune(text);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(r)) {
          out.append(text.substr(0, d.size));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r <= 0xFFFF) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace sshexec
