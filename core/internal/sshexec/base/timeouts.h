// Time limits of the executor and the agent signer, and the time-out error:
// durations are signed 64-bit nanosecond counts, deadlines are points on the
// monotonic clock, and poll(2) waits are derived from a deadline so a wait
// never outlives it.
#pragma once

#include <chrono>
#include <climits>
#include <type_traits>

#include "sshexec/base/errors.h"

namespace sshexec {

using Duration = std::chrono::nanoseconds;
static_assert(std::is_signed_v<Duration::rep> && sizeof(Duration::rep) == 8,
              "durations are signed 64-bit nanosecond counts");

using MonoClock = std::chrono::steady_clock;
using Deadline = MonoClock::time_point;

// A time limit ran out: the command's (returned as it is), or the handshake's
// or a lock wait's (found among the causes). Every time-out of an exec call
// is recognised by errorIs(err, ErrTimeout).
inline const Error ErrTimeout = Error::make("sshexec: command timed out");

// The time limit wherever none, zero or a negative one is given.
inline constexpr Duration defaultTimeout = std::chrono::seconds(30);

// `from` plus `timeout`, saturating at the far end of the clock instead of
// wrapping around for absurdly long time limits.
inline Deadline deadlineAfter(Deadline from, Duration timeout) noexcept {
  const auto room = Deadline::max() - from;
  if (timeout >= std::chrono::duration_cast<Duration>(room)) return Deadline::max();
  return from + std::chrono::duration_cast<MonoClock::duration>(timeout);
}

// Milliseconds for poll(2) until `deadline`: 0 once it has passed, rounded up
// otherwise (a wait never ends before the deadline), at most INT_MAX; callers
// that get a capped wait simply poll again.
inline int pollMillisUntil(Deadline deadline) noexcept {
  const auto left = deadline - MonoClock::now();
  if (left <= MonoClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace sshexec
