// The lock as the tests see it from outside: whether another process can
// take the flock(2) on a lock file right now, and the seam that replaces
// the lock's flock(2) for one test.
#pragma once

#include <string>

#include "sshexec/base/file_lock_testing.h"
#include "support/scoped_hook.h"

namespace kxtest {

// Whether a process other than this one can take the lock on `lockPath`
// right now: "free", "held", or what went wrong ("open failed", "flock
// failed").
std::string lockStateSeenByAnotherProcess(const std::string& lockPath);

// Replaces the lock's flock(2) for one scope.
struct FlockHook : ScopedHook<sshexec::testhooks::FlockFn> {
  explicit FlockHook(sshexec::testhooks::FlockFn fn) : ScopedHook(sshexec::testhooks::flockFile, fn) {}
};

}  // namespace kxtest
