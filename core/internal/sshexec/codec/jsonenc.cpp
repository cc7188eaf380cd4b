// JSON string escaping and number formatting. Recordings push megabytes of
// terminal output through the escaper, so its common case is fast: ASCII is
// taken sixteen bytes at a time with SSE2 where the target has it, else
// eight at a time in a 64-bit word (copied whole when plain, else through a
// table of padded literals without a branch per byte), and everything is
// staged in a stack buffer rather than appended to the string piece by
// piece. Both wide paths only ever decide which bytes are plain; every byte
// that needs care goes through the same byte-wise rules, so the output does
// not depend on the path taken.
#include "sshexec/codec/jsonenc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sshexec/base/secret.h"

namespace sshexec {
namespace {

constexpr char hex[] = "0123456789abcdef";

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// High bit set in the lowest byte of `v` that is zero. Bytes above the
// first zero byte may be flagged falsely (borrows), never bytes below it,
// so the lowest flag is exact.
constexpr std::uint64_t zeroBytes(std::uint64_t v) { return (v - ones) & ~v & highs; }

// Flags, exactly at its lowest flag, the first byte of an eight-byte word
// (loaded little-endian) that is not plain ASCII: 0x80 and above, below
// 0x20, '\\', '<' or '>' (0x3C, 0x3E: equal once bit 0x02 is set), '"' or
// '&' (0x22, 0x26: equal once bit 0x04 is set).
constexpr std::uint64_t needsCare(std::uint64_t w) {
  return (w & highs) | ((w - ones * 0x20) & ~w & highs) | zeroBytes(w ^ (ones * '\\')) |
         zeroBytes((w | ones * 0x02) ^ (ones * 0x3E)) | zeroBytes((w | ones * 0x04) ^ (ones * 0x26));
}

// The length of the well-formed, shortest-form UTF-8 sequence of a scalar
// value starting at `s` (whose first byte is 0x80 or above), or 0 when none
// starts there. Same acceptance as decodeRune in text.h.
inline std::size_t utf8Length(const unsigned char* s, const unsigned char* end) {
  const unsigned char b0 = s[0];
  const auto avail = static_cast<std::size_t>(end - s);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) return avail >= 2 && cont(s[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

// The literal of each ASCII byte: itself when plain, else its escape.
// Padded to eight bytes so that a fixed-size copy can store any of them.
struct AsciiForm {
  char text[8];
  unsigned char size;
};
constexpr std::array<AsciiForm, 128> makeAsciiForms() {
  std::array<AsciiForm, 128> forms{};
  for (int c = 0; c < 128; ++c) {
    AsciiForm& f = forms[c];
    auto set = [&f](const char* text, unsigned char size) {
      for (unsigned char i = 0; i < size; ++i) f.text[i] = text[i];
      f.size = size;
    };
    switch (c) {
      case '"': set("\\\"", 2); break;
      case '\\': set("\\\\", 2); break;
      case '\b': set("\\b", 2); break;
      case '\f': set("\\f", 2); break;
      case '\n': set("\\n", 2); break;
      case '\r': set("\\r", 2); break;
      case '\t': set("\\t", 2); break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          set(u, 6);
        } else {
          f.text[0] = static_cast<char>(c);
          f.size = 1;
        }
    }
  }
  return forms;
}
constexpr auto asciiForms = makeAsciiForms();

#if defined(__SSE2__)
// One bit per byte of the sixteen at `s`, set for each byte that is not
// plain ASCII: the same set as needsCare. The signed compare with 0x20
// catches the bytes below 0x20 and those of 0x80 and above (negative).
inline unsigned careMask16(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, backslash), _mm_or_si128(angle, quoteAmp))));
}
#endif

}  // namespace

void appendJSONString(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  // Output is built in a stack buffer and handed to `out` in blocks. One
  // pass of the loop takes at most 19 bytes (a block and the rest of a
  // character that starts in its last byte), adds at most six bytes for
  // each, and stores at most sixteen bytes beyond what it adds, so the
  // slack past blockBytes lets it store whole words and vectors without
  // checking first.
  constexpr std::size_t blockBytes = 4096;
  // The most bytes a store puts past `used` (one vector).
  constexpr std::size_t overreach = 16;
  char buf[blockBytes + 160];
  std::size_t used = 0;
  // The text may be a decrypted key: the stage is wiped on every way out,
  // up to the furthest byte any store reached. Only appending to `out` can
  // throw, and `reach` is brought up to date before each append.
  std::size_t reach = 0;
  WipeOnExit wipe(FilledBytes{buf, reach});
  auto handOver = [&] {
    reach = std::min(sizeof buf, std::max(reach, used + overreach));
    out.append(buf, used);
  };
  buf[used++] = '"';
  // Stores the literal of ASCII byte `c`.
  auto ascii = [&buf, &used](unsigned char c) {
    const AsciiForm& form = asciiForms[c];
    std::memcpy(buf + used, form.text, 8);
    used += form.size;
  };

  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = s + bytes.size();
  // Stores the form of what starts at byte `*s` of 0x80 or above (a valid
  // character, or one byte of an invalid sequence) and steps past it.
  auto nonAscii = [&buf, &used, &s, end] {
    const std::size_t len = utf8Length(s, end);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && s[0] == 0xE2 && s[1] == 0x80 && (s[2] & 0xFE) == 0xA8) {
      std::memcpy(buf + used, s[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      used += 6;
      s += 3;
    } else if (len != 0) {
      // Valid UTF-8 is copied unchanged.
      std::memcpy(buf + used, s, len);
      used += len;
      s += len;
    } else {
      std::memcpy(buf + used, "\\ufffd", 6);  // each byte of an invalid sequence on its own
      used += 6;
      ++s;
    }
  };
  while (s < end) {
    if (used >= blockBytes) {
      handOver();
      used = 0;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time while a vector load from anywhere in the
    // block stays inside the input. Plain runs are copied with one vector
    // store each (running on into the slack), every byte that needs care is
    // handled on its own, and a character may carry on past the block.
    if (end - s >= 32) {
      const unsigned char* const block = s;
      unsigned care = careMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
      std::size_t pos = 0;  // bytes of the block done
      while (care != 0) {
        const auto at = static_cast<std::size_t>(std::countr_zero(care));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + used),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + pos)));
        used += at - pos;
        s = block + at;
        if (*s < 0x80) {
          ascii(*s++);
        } else {
          nonAscii();
        }
        pos = static_cast<std::size_t>(s - block);
        care = pos >= 16 ? 0 : care & (~0u << pos);
      }
      if (pos < 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + used),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + pos)));
        used += 16 - pos;
        s = block + 16;
      }
      continue;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      if (end - s >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s, 8);
        const std::uint64_t high = w & highs;
        if (high == 0) {
          // All ASCII: copied whole when nothing needs an escape, else
          // byte by byte through the table, without a branch per byte
          // (terminal output has an escape every dozen bytes or so).
          if (needsCare(w) == 0) {
            std::memcpy(buf + used, &w, 8);
            used += 8;
          } else {
            // Unrolled by hand: a loop here is not unrolled at -O2.
            ascii(s[0]), ascii(s[1]), ascii(s[2]), ascii(s[3]);
            ascii(s[4]), ascii(s[5]), ascii(s[6]), ascii(s[7]);
          }
          s += 8;
          continue;
        }
        // The ASCII bytes before the first byte of 0x80 or above.
        const unsigned char* const lead = s + std::countr_zero(high) / 8;
        while (s < lead) ascii(*s++);
      }
    }
    const unsigned char c = *s;
    if (c < 0x80) {
      ascii(c);
      ++s;
      continue;
    }
    nonAscii();
  }
  buf[used++] = '"';
  handOver();
}

// ---- numbers ----

void appendJSONNumber(std::string& out, double value) {
  if (value == 0) {  // -0 too: a number never carries the sign of zero
    out += '0';
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t ePos = text.find('e');
  std::string digits;
  digits.reserve(17);
  for (char c : text.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(text.data() + ePos + 1 + (text[ePos + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp10);
  // The value is 0.d1d2...dk times 10^n.
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

}  // namespace sshexec
