// Small text helpers over byte strings: UTF-8 decoding, case-insensitive
// matching, Unicode white-space trimming and %q quoting. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sshexec {

// One step of UTF-8 decoding. `size` is the number of bytes used (at least 1
// for non-empty input); `valid` is false for a byte that does not start a
// well-formed, shortest-form sequence of a scalar value, in which case
// `size` is 1 and the byte stands alone: an invalid sequence is consumed
// one byte at a time.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t size = 0;
  bool valid = false;
};
DecodedRune decodeRune(std::string_view text) noexcept;

// Whether the UTF-8 `text` equals the ASCII `word` under Unicode simple case
// folding, one character at a time: ASCII letters match either case, U+212A
// KELVIN SIGN matches "k" and U+017F LATIN SMALL LETTER LONG S matches "s"
// (the only characters outside ASCII whose folding reaches an ASCII letter).
// Every other character outside ASCII, and invalid UTF-8, matches nothing.
// `word` must be ASCII.
bool equalFold(std::string_view text, std::string_view word) noexcept;

// True for the Unicode White_Space characters (space, tab, LF, VT, FF, CR,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool isUnicodeSpace(char32_t rune) noexcept;

// Removes leading and trailing Unicode white space; invalid bytes stop it.
std::string_view trimSpace(std::string_view text) noexcept;

// %q: the text in double quotes. `"` and `\` get a backslash; \a \b \f \n
// \r \t \v their short escapes; every other byte below 0x20, 0x7F and each
// byte of invalid UTF-8 is \xNN (lower-case hex); a valid character that is
// not printable (controls, spaces other than U+0020, format characters,
// private use, noncharacters) is \uNNNN, or \UNNNNNNNN above U+FFFF;
// everything else is copied as it is.
std::string quote(std::string_view text);

// True when the text holds a NUL byte, which a C API would silently cut.
inline bool hasNul(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace sshexec
