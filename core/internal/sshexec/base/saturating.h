// Saturating arithmetic on the byte counts the helper adds up: a sum that
// would pass the largest int64_t stays at it instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace sshexec {

// a + b, held at INT64_MAX when a positive b would overflow it. Only upward
// overflow is caught; a negative b that underflows is not a case the callers
// have (they add byte counts).
constexpr std::int64_t saturatingAddInt(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a > maxInt - b) return maxInt;
  return a + b;
}

}  // namespace sshexec
