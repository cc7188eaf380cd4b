// TimedMutex: the flag, its guard and the waiters' condition variable.
//
// Why no wake-up is lost: every unlock clears the flag and notifies under
// the guard, and a waiter checks the flag under the same guard before every
// wait and once more after its deadline passed. A waiter whose time ran out
// just as it was notified therefore takes the freed lock instead of
// dropping the notification, and a waiter that was overtaken by a newcomer
// waits for the newcomer's unlock, which notifies again.
#include "sshexec/base/timed_mutex.h"

namespace sshexec {

void TimedMutex::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  freed_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool TimedMutex::try_lock() {
  const std::lock_guard<std::mutex> guard(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool TimedMutex::try_lock_until(Deadline deadline) {
  if (deadline == Deadline::max()) {
    lock();
    return true;
  }
  std::unique_lock<std::mutex> guard(mu_);
  // On the monotonic clock, so setting the wall clock neither stretches nor
  // cuts the wait.
  if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void TimedMutex::unlock() {
  // Notified under the guard: once the guard is released the next holder
  // may run, and the last user may destroy this object.
  const std::lock_guard<std::mutex> guard(mu_);
  held_ = false;
  freed_.notify_one();
}

}  // namespace sshexec
