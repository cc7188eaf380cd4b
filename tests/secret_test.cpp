// Key material in memory: the scoped wipe guard.
#include "sshexec/base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace sshexec {
namespace {

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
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
