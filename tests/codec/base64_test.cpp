// Base64 with the protocol's rules.
#include "sshexec/codec/base64.h"

#include <gtest/gtest.h>

namespace sshexec {
namespace {

// Encoding pads to a multiple of four characters, so one byte gives two characters plus "==", and
// two bytes give three plus "=".
TEST(Base64, EncodesPaddedWithoutLineBreaks) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // These bytes use index 62 and 63, so '+' and '/' show that the standard alphabet is used rather
  // than the URL one.
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\x00", 3)), "+/8A");
  EXPECT_EQ(base64Encode(std::string(100, 'a')).find('\n'), std::string::npos);
  EXPECT_EQ(base64EncodeUnpadded("fo"), "Zm8");
}

TEST(Base64, Decodes) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // decoded bytes when ok, else the error text
  };
  // On failure the message gives the zero-based offset of the first refused byte: "Zg" fails at 2,
  // its end, because unpadded input is refused.
  const Case cases[] = {
      {"", true, ""},
      {"Zm9vYmFy", true, "foobar"},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm\r\n9v\nYm\rFy\r\n", true, "foobar"},  // CR and LF anywhere
      {"Zh==", true, "f"},                       // non-zero spare bits accepted
      {"Zm9=", true, "fo"},
      {"+/8A", true, std::string("\xfb\xff\x00", 3)},
      {"Zg", false, "illegal base64 data at input byte 2"},
      {"Zg=", false, "illegal base64 data at input byte 3"},
      {"Z===", false, "illegal base64 data at input byte 1"},
      {"Zg==Zg==", false, "illegal base64 data at input byte 4"},
      {"Zm9v!", false, "illegal base64 data at input byte 4"},
      {"Zm 9v", false, "illegal base64 data at input byte 2"},
      {"Zm9v-_", false, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // Error tests true on failure, so ASSERT_FALSE means the decode succeeded.
    const Error err = base64Decode(c.in, out);
    if (c.ok) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(Base64, DecodesIntoSecretBuffer) {
  SecretBytes out;
  ASSERT_FALSE(base64Decode("a2V5\n", out));
  EXPECT_EQ(out.view(), "key");
  // "a2V" is three characters, not a multiple of four, so decoding fails.
  EXPECT_TRUE(base64Decode("a2V", out));
  EXPECT_EQ(out.view(), "key");  // untouched on failure
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 37 give lengths 0, 37, 74 and on to 222, whose remainders mod 3 cycle 0, 1, 2, so
  // every padding case is covered.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::string out;
    ASSERT_FALSE(base64Decode(base64Encode(all.substr(0, len)), out));
    EXPECT_EQ(out, all.substr(0, len));
  }
}

}  // namespace
}  // namespace sshexec
