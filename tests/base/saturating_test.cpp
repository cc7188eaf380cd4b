// Saturating addition of byte counts: held at INT64_MAX, exact below it.
#include "sshexec/base/saturating.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace sshexec {
namespace {

// INT64_MAX under a name, so the cases read as offsets from the ceiling.
constexpr std::int64_t maxInt64 = INT64_MAX;

TEST(SaturatingAddInt, HoldsAtTheLargestValueAndIsExactBelowIt) {
  struct Case {
    std::int64_t a, b, sum;
  };
  // Any sum that would pass the ceiling is clamped, e.g. (max-1)+2 would overflow by one and gives
  // max. Below the ceiling sums are exact, including a negative addend: 5 + -3 = 2.
  const Case cases[] = {
      {maxInt64, 1, maxInt64},
      {maxInt64 - 1, 1, maxInt64},
      {maxInt64 - 1, 2, maxInt64},
      {maxInt64, maxInt64, maxInt64},
      {maxInt64, 0, maxInt64},
      {5, -3, 2},
      {0, 0, 0},
      {40, 2, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ(saturatingAddInt(c.a, c.b), c.sum);
  }
}

}  // namespace
}  // namespace sshexec
