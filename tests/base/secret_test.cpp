// Key material in memory: growth without a copy left behind, and the scoped
// wipe guard.
#include "sshexec/base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace sshexec {
namespace {

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Every byte survives each growth, which at least doubles the block, and
// an append that fits stays in the block it has.
TEST(AppendWipeOnGrow, KeepsEveryByteAndAtLeastDoublesTheBlock) {
  std::string text;
  std::vector<unsigned char> bytes;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    const std::string more(static_cast<std::size_t>(i * 7 % 53), static_cast<char>('a' + i % 26));
    const std::size_t textCapacity = text.capacity();
    const std::size_t bytesCapacity = bytes.capacity();
    const char* const textBlock = text.data();
    appendWipeOnGrow(text, more);
    appendWipeOnGrow(bytes, more);
    want += more;
    ASSERT_EQ(text, want);
    ASSERT_EQ(std::string(bytes.begin(), bytes.end()), want);
    if (want.size() > textCapacity) {
      EXPECT_GE(text.capacity(), 2 * textCapacity);
    } else {
      EXPECT_EQ(text.data(), textBlock);
    }
    if (want.size() > bytesCapacity) {
      EXPECT_GE(bytes.capacity(), 2 * bytesCapacity);
    }
  }
}

TEST(WipeOnExit, WipesEveryNamedBufferAsItIsWhenTheScopeEnds) {
  std::string text = "pass";
  std::array<unsigned char, 4> array{1, 2, 3, 4};
  SecretBytes secret(std::string_view("key"));
  char raw[8] = {};
  std::size_t filled = 0;
  {
    WipeOnExit wipe(text, array, secret, FilledBytes{raw, filled});
    // Written after the guard was made: wiped all the same.
    text += "phrase";
    secret.append(" bytes");
    std::copy_n("abcde", 5, raw);
    filled = 5;
    raw[6] = 'z';  // past the filled count: left alone
  }
  EXPECT_EQ(text.size(), 10u);
  EXPECT_TRUE(allZero(text));
  EXPECT_EQ(array, (std::array<unsigned char, 4>{}));
  EXPECT_EQ(secret.size(), 9u);
  EXPECT_TRUE(allZero(secret.view()));
  EXPECT_TRUE(allZero(std::string_view(raw, 5)));
  EXPECT_EQ(raw[6], 'z');
}

TEST(WipeOnExit, WipesWhenAnExceptionLeavesTheScope) {
  std::string text = "secret";
  EXPECT_THROW(
      {
        WipeOnExit wipe(text);
        throw std::runtime_error("gone");
      },
      std::runtime_error);
  EXPECT_TRUE(allZero(text));
}

}  // namespace
}  // namespace sshexec
