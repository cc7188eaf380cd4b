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

}  // namespace
}  // namespace sshexec
