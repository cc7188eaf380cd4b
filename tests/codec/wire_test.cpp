// The SSH wire codec: bounds on every read, failures that stick, and the
// mpint sign and leading-zero rules in both directions.
#include "sshexec/codec/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sshexec/base/secret.h"

namespace sshexec {
namespace {

using namespace std::string_literals;

TEST(WireReader, ReadsFieldsInOrderAndEndsDone) {
  const std::string in = "\x07"s + "\x00\x00\x01\x02"s + "\x00\x00\x00\x03"s + "abc" + "\x00\x00\x00\x00"s;
  WireReader r(in);
  unsigned char b = 0;
  std::uint32_t n = 0;
  std::string_view text;
  WireBytes bytes;
  ASSERT_TRUE(r.u8(b));
  EXPECT_EQ(b, 7);
  ASSERT_TRUE(r.u32(n));
  EXPECT_EQ(n, 258u);
  ASSERT_TRUE(r.text(text));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(r.done());
  ASSERT_TRUE(r.string(bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(r.done());
  EXPECT_TRUE(r.rest().empty());
}

TEST(WireReader, RefusesEveryShortOrRefusedFieldAndStaysFailed) {
  struct Case {
    const char* name;
    std::string in;
    bool (*read)(WireReader&);
  };
  const auto readU8 = [](WireReader& r) { unsigned char v; return r.u8(v); };
  const auto readU32 = [](WireReader& r) { std::uint32_t v; return r.u32(v); };
  const auto readString = [](WireReader& r) { std::string_view v; return r.text(v); };
  const auto readMpint = [](WireReader& r) { WireBytes v; return r.mpint(v) == MpintRead::ok; };
  const Case cases[] = {
      {"u8 of nothing", "", +readU8},
      {"u32 of three bytes", "\x00\x00\x01"s, +readU32},
      {"string without a whole length", "\x00\x00"s, +readString},
      {"string one byte short", "\x00\x00\x00\x04"s + "abc", +readString},
      {"string length past the end", "\xff\xff\xff\xff"s + "abc", +readString},
      {"string length of 2^31", "\x80\x00\x00\x00"s, +readString},
      {"mpint without a whole length", "\x00"s, +readMpint},
      {"mpint one byte short", "\x00\x00\x00\x02\x01"s, +readMpint},
      // Whole, but refused; the fields after it must not be read as if it
      // had been good.
      {"negative mpint, then a zero", "\x00\x00\x00\x01\x80"s + "\x00\x00\x00\x00"s, +readMpint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.in);
    EXPECT_FALSE(c.read(r));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.done());
    EXPECT_TRUE(r.rest().empty()) << "a failed read leaves nothing to read";
    // Even a read that would fit what was there fails now.
    unsigned char b = 0;
    EXPECT_FALSE(r.u8(b));
  }
  // A failed read hands out nothing.
  const std::string shortString = "\x00\x00\x00\x09"s + "short";
  WireReader r(shortString);
  std::string_view text;
  EXPECT_FALSE(r.text(text));
  EXPECT_EQ(text, "");
}

TEST(WireReader, MpintSignAndLeadingZeros) {
  struct Case {
    std::string in;
    MpintRead want;
    std::string magnitude;
  };
  const Case cases[] = {
      {"\x00\x00\x00\x00"s, MpintRead::ok, ""},                                  // zero
      {"\x00\x00\x00\x01\x7f"s, MpintRead::ok, "\x7f"},                          // largest without a sign byte
      {"\x00\x00\x00\x02\x00\x80"s, MpintRead::ok, "\x00\x80"s},                 // sign byte needed
      {"\x00\x00\x00\x03\x00\x00\x01"s, MpintRead::ok, "\x00\x00\x01"s},         // needless zeros kept
      {"\x00\x00\x00\x01\x80"s, MpintRead::negative, ""},                        // -128
      {"\x00\x00\x00\x02\xff\x01"s, MpintRead::negative, ""},                    // negative
      {"\x00\x00\x00\x02\x01"s, MpintRead::truncated, ""},                       // short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    WireReader r(c.in);
    WireBytes magnitude;
    EXPECT_EQ(r.mpint(magnitude), c.want);
    if (c.want == MpintRead::ok) {
      EXPECT_EQ(asText(magnitude), c.magnitude);
      EXPECT_TRUE(r.done());
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(magnitude.empty()) << "a refused number hands out nothing";
    }
  }
}

TEST(WireWriter, WritesU32StringAndShortestMpint) {
  std::string out;
  putU32(out, 0x01020304);
  putString(out, "ab");
  putString(out, asBytes(""));
  EXPECT_EQ(out, "\x01\x02\x03\x04"s + "\x00\x00\x00\x02"s + "ab" + "\x00\x00\x00\x00"s);

  struct Case {
    std::string magnitude;
    std::string want;
  };
  const Case cases[] = {
      {"", "\x00\x00\x00\x00"s},                               // zero is empty
      {"\x00\x00"s, "\x00\x00\x00\x00"s},                      // zero given with zeros
      {"\x7f", "\x00\x00\x00\x01\x7f"s},                       // no sign byte needed
      {"\x80", "\x00\x00\x00\x02\x00\x80"s},                   // top bit set: a zero byte in front
      {"\x00\x00\x01\x00"s, "\x00\x00\x00\x02\x01\x00"s},      // leading zeros dropped
      {"\x00\xff\xff"s, "\x00\x00\x00\x03\x00\xff\xff"s},      // dropped, then one put back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.magnitude));
    SecretBytes written;
    putMpint(written, asBytes(c.magnitude));
    EXPECT_EQ(written.view(), c.want);
    // What is written reads back as a non-negative number.
    WireReader r(written.view());
    WireBytes back;
    EXPECT_EQ(r.mpint(back), MpintRead::ok);
    EXPECT_TRUE(r.done());
  }
}

}  // namespace
}  // namespace sshexec
