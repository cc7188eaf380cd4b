// Text helpers: UTF-8 decoding, case-insensitive matching under Unicode
// simple case folding, white-space trimming and %q quoting.
#include "sshexec/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace sshexec {
namespace {

TEST(EqualFold, MatchesAsciiLettersInEitherCaseAndTheTwoCharactersThatFoldToThem) {
  struct Case {
    std::string text;  // UTF-8 text
    std::string word;  // ASCII word
    bool want;
  };
  const Case cases[] = {
      {"knownHostsPath", "knownHostsPath", true},
      {"KNOWNhostsPATH", "knownHostsPath", true},
      {"\xe2\x84\xaanownHostsPath", "knownHostsPath", true},  // U+212A KELVIN SIGN
      {"ho\xc5\xbft", "host", true},                          // U+017F LATIN SMALL LETTER LONG S
      {"HO\xc5\xbfT", "HoSt", true},
      {"h\xc3\xb3st", "host", false},   // another letter outside ASCII
      {"\xe2\x84\xaa", "s", false},     // each folds to its own letter only
      {"ho\xc5", "hos", false},         // a cut sequence is invalid UTF-8
      {"hos\xc5\xbf", "hos", false},    // longer
      {"hos", "host", false},           // shorter
      {"", "", true},
      {"@", "`", false},                // neighbours of the letters do not fold
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.text) + " vs " + quote(c.word));
    EXPECT_EQ(equalFold(c.text, c.word), c.want);
  }
}

TEST(DecodeRune, DecodesShortestFormsOfScalarValuesAndConsumesAnythingElseOneByteAtATime) {
  struct Case {
    std::string in;   // bytes
    char32_t rune;    // decoded value (U+FFFD when invalid)
    std::size_t size; // bytes consumed
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xc0\xaf", 0xFFFD, 1, false},          // overlong two-byte form
      {"\xe0\x80\xaf", 0xFFFD, 1, false},     // overlong three-byte form
      {"\xed\xa0\x80", 0xFFFD, 1, false},     // surrogate U+D800
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false}, // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},               // continuation byte alone
      {"\xff", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    const DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
  EXPECT_EQ(decodeRune("").size, 0u);
}

TEST(Quote, EscapesQuotesControlsInvalidBytesAndUnprintableCharacters) {
  struct Case {
    std::string in;    // raw bytes
    std::string want;  // %q form
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain/path", "\"plain/path\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
      // White space other than the ASCII space would be invisible.
      {"a b\xc2\xa0" "c\xe3\x80\x80", "\"a b\\u00a0c\\u3000\""},
      {"\xe2\x80\x8a\xe1\x9a\x80", "\"\\u200a\\u1680\""},  // more spaces
      {"\xee\x80\x80", "\"\\ue000\""},                  // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},         // format character
      {"\xef\xb7\x90", "\"\\ufdd0\""},                  // noncharacter
      {"\xf0\x9f\x98\x80\xcc\x81", "\"\xf0\x9f\x98\x80\xcc\x81\""},  // symbol, mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\f null \xc2\xa0\xe3\x80\x80"), "null");
  EXPECT_EQ(trimSpace("\xc2\x85x\xe2\x80\xa9"), "x");
  EXPECT_EQ(trimSpace("\xffx "), "\xffx");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace sshexec
