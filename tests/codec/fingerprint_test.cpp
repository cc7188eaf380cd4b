// Key fingerprints: the digest agrees with ssh-keygen, and the form check
// takes exactly "SHA256:" and 43 characters of the standard base64 alphabet.
#include "sshexec/codec/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "sshexec/codec/base64.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

std::string hostKeyFixture(const std::string& file) {
  return kxtest::readFile(std::string(KX_TEST_DATA_DIR) + "/hostkeys/" + file);
}

TEST(KeyFingerprint, IsWhatSshKeygenPrints) {
  for (const char* name : {"ed25519-a", "rsa-2048"}) {
    SCOPED_TRACE(name);
    const std::string pub = hostKeyFixture(std::string(name) + ".pub");
    const std::size_t begin = pub.find(' ') + 1;
    std::string blob;
    ASSERT_FALSE(base64Decode(pub.substr(begin, pub.find(' ', begin) - begin), blob));
    auto fingerprint = keyFingerprint(blob);
    ASSERT_TRUE(fingerprint) << fingerprint.error().message();
    // The fingerprint file holds what ssh-keygen -l -E sha256 printed.
    EXPECT_EQ(*fingerprint + "\n", hostKeyFixture(std::string(name) + ".fp"));
    EXPECT_TRUE(isFingerprint(*fingerprint));
  }
}

TEST(KeyFingerprint, TheFormIsSha256AndFortyThreeBase64Characters) {
  const std::string body(43, 'A');
  struct Case {
    std::string text;
    bool form;
  };
  const Case cases[] = {
      {"SHA256:" + body, true},
      {"SHA256:" + std::string(41, 'z') + "+/", true},
      {"SHA256:" + body.substr(1), false},           // one short
      {"SHA256:" + body + "A", false},               // one long
      {"SHA256:" + body.substr(1) + "=", false},     // padding
      {"SHA256:" + body.substr(1) + "-", false},     // the URL alphabet
      {"sha256:" + body, false},                     // the prefix is exact
      {"MD5:" + body + "AAA", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isFingerprint(c.text), c.form);
  }
}

}  // namespace
}  // namespace sshexec
