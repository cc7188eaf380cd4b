// Tests of the JSON encoders: the number formatter's exact forms, and the
// string escaper's exact forms of every escape, its block-at-a-time encoder
// checked against a plain byte-by-byte model over every two-byte input at
// every alignment, every special byte at every place around its block
// sizes, and random input rich in bytes that need care.
#include "sshexec/codec/jsonenc.h"

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sshexec/base/text.h"

namespace sshexec {
namespace {

// The escaping rules written as plainly as possible, one byte or one
// character at a time.
std::string modelEncode(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const DecodedRune d = decodeRune(bytes.substr(i));
      if (!d.valid) {
        out += "\\ufffd";
      } else if (d.rune == 0x2028) {
        out += "\\u2028";
      } else if (d.rune == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(bytes.substr(i, d.size));
      }
      i += d.valid ? d.size : 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string encode(std::string_view bytes) {
  std::string out;
  appendJSONString(out, bytes);
  return out;
}

TEST(JsonEncTest, ExactForms) {
  struct Case {
    std::string in;   // bytes
    std::string out;  // the literal
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text 123 ~", "\"plain text 123 ~\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\"\\u0000\\u0001\\u001b\\u001f\x7f\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\\u2028\\u2029\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80",
       "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"ab\xE2\x82", "\"ab\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(encode(c.in), c.out);
  }
}

TEST(JsonEncTest, AppendsToWhatIsThere) {
  std::string out = "[1,";
  appendJSONString(out, "x");
  EXPECT_EQ(out, "[1,\"x\"");
}

TEST(JsonEncTest, EveryTwoByteInputAtEveryAlignment) {
  // 49 bytes in all: two 16-byte blocks taken while 32 bytes remain, then
  // 8-byte words and single bytes, so every pair meets every place in a
  // block and the straddle of every boundary between blocks and paths.
  constexpr int pads = 48;
  for (int pad = 0; pad < pads; ++pad) {
    const std::string before(static_cast<std::size_t>(pad), 'a');
    const std::string after(static_cast<std::size_t>(pads - 1 - pad), 'z');
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        const std::string in = before + static_cast<char>(a) + static_cast<char>(b) + after;
        ASSERT_EQ(encode(in), modelEncode(in)) << "pad " << pad << " bytes " << a << " " << b;
      }
    }
  }
}

TEST(JsonEncTest, EveryLengthAndPlaceAroundWideBlocks) {
  // The encoder takes plain bytes sixteen and eight at a time and the rest
  // one by one: each kind of byte that needs care, at every place in inputs
  // of every length up to four 16-byte blocks and a tail, must come out as
  // the model says, whichever path it meets.
  const std::string specials[] = {
      std::string(1, '\0'), "\x1b", "\x1f", "\x7f", "\"", "\\", "<", ">", "&", "\n",
      "\xC3\xA9", "\xE4\xB8\x96", "\xF0\x9F\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x82", "\xF0\x9F", "\x80", "\xFF", "\xC0\xAF", "\xED\xA0\x80"};
  for (std::size_t length = 0; length <= 70; ++length) {
    const std::string plain(length, 'p');
    ASSERT_EQ(encode(plain), modelEncode(plain)) << "length " << length;
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at + special.size() <= length; ++at) {
        std::string in = plain;
        in.replace(at, special.size(), special);
        ASSERT_EQ(encode(in), modelEncode(in)) << "length " << length << " at " << at;
        // The same with a second one at the very end.
        if (at + 2 * special.size() <= length) {
          in.replace(length - special.size(), special.size(), special);
          ASSERT_EQ(encode(in), modelEncode(in)) << "length " << length << " at " << at << " and end";
        }
      }
    }
  }
}

TEST(JsonEncTest, RandomInputMatchesTheModel) {
  // Bytes that sit on the edges of the rules, mixed with plain text.
  const unsigned char edges[] = {0x00, 0x08, 0x0A, 0x1B, 0x1F, 0x20, 0x22, 0x26, 0x27, 0x2F, 0x3B,
                                 0x3C, 0x3D, 0x3E, 0x3F, 0x5B, 0x5C, 0x5D, 0x7E, 0x7F, 0x80, 0x8F,
                                 0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xAA, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(7);
  for (int round = 0; round < 200000; ++round) {
    std::string in(rng() % 48, '\0');
    for (char& ch : in) {
      const unsigned r = rng() % 4;
      ch = static_cast<char>(r == 0 ? edges[rng() % sizeof edges] : r == 1 ? rng() % 256 : 'a' + rng() % 26);
    }
    ASSERT_EQ(encode(in), modelEncode(in)) << "round " << round;
  }
}

TEST(JsonEncTest, LongRandomInputMatchesTheModel) {
  // Strings of several kilobytes, so that the encoder's output crosses its
  // internal block size at every kind of byte: plain runs, escapes, valid
  // and broken multi-byte sequences, and arbitrary bytes.
  const std::string pieces[] = {"plain text run ", "\x1b[0m", "<&>\"\\", "\r\n", "\xC3\xA9",
                                "\xE4\xB8\x96", "\xF0\x9F\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80", "\xC0\xAF", "\x7f"};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 3000 + rng() % 9000;
    std::string in;
    while (in.size() < size) {
      if (rng() % 3 == 0) {
        in += static_cast<char>(rng() % 256);
      } else {
        in += pieces[rng() % std::size(pieces)];
      }
    }
    ASSERT_EQ(encode(in), modelEncode(in)) << "round " << round;
  }
}

TEST(JsonEncTest, LongRunsAndManyEscapes) {
  std::string in;
  for (int i = 0; i < 5000; ++i) {
    in += std::string(static_cast<std::size_t>(i % 300), 'x');
    in += "\x1b[0m\xE4\xB8\x96<";
  }
  EXPECT_EQ(encode(in), modelEncode(in));
}

TEST(JsonEncTest, NumbersAreTheShortestRoundTripDigitsInPlainOrExponentForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {3, "3"},
      {100, "100"},
      {0.2, "0.2"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {5e-7, "5e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-300, "1e-300"},
      {123456789012, "123456789012"},
      {0.0000010000000000000002, "0.0000010000000000000002"},
      {9.999999999999997e-7, "9.999999999999997e-7"},  // the double just below 1e-6
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},  // the double just below 1e21
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    appendJSONNumber(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace sshexec
