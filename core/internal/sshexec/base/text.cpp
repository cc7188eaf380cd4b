// UTF-8 decoding, case folding, white-space trimming and quoting.
#include "sshexec/base/text.h"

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

namespace {

// Simple case folding, for the characters that fold to an ASCII letter;
// every other character stands for itself.
char32_t foldToLower(char32_t r) noexcept {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return r;
}

}  // namespace

bool equalFold(std::string_view text, std::string_view word) noexcept {
  for (const char w : word) {
    if (text.empty()) return false;
    const DecodedRune d = decodeRune(text);
    if (!d.valid || foldToLower(d.rune) != foldToLower(static_cast<unsigned char>(w))) return false;
    text.remove_prefix(d.size);
  }
  return text.empty();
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

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space, judged without Unicode's full tables:
// controls, every space and separator but U+0020 (a no-break space would
// pass for a plain one in a message), format characters, private use and
// noncharacters are escaped; code points that Unicode leaves unassigned
// are printed as they are.
bool isPrintableRune(char32_t r) noexcept {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range notPrintable[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},         {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},       {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},     {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},     {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},     {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters of every plane
  for (const Range& range : notPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, unsigned long value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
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
