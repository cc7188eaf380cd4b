// What a JSON reader gives back for bytes that a JSON string was made of,
// written out plainly for the fuzz targets that check encoders against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kxfuzz {

// The bytes a JSON reader gives back for `bytes`: valid UTF-8 unchanged, and
// U+FFFD (EF BF BD) for every byte that does not belong to a well-formed
// sequence. A sequence is well formed when its lead byte announces its
// length, all its continuation bytes are present, and the value it encodes
// is a scalar value (not a surrogate, at most U+10FFFF) that needs exactly
// that many bytes.
inline std::string withReplacements(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (b < 0x80) {
      len = 1, value = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, value = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, value = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, value = b & 0x07, least = 0x10000;
    }
    bool valid = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      valid = (c & 0xC0) == 0x80;
      value = (value << 6) | (c & 0x3F);
    }
    valid = valid && value >= least && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    if (valid) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace kxfuzz
