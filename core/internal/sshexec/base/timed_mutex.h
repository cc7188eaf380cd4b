// TimedMutex: an in-process mutex whose lock can be waited for until a
// deadline on the monotonic clock, a wait never outliving its deadline.
#pragma once

#include <condition_variable>
#include <mutex>

#include "sshexec/base/timeouts.h"

namespace sshexec {

// A plain flag guarded by a std::mutex, with a condition variable for the
// waiters. It replaces std::timed_mutex, whose timed lock is built on
// pthread_mutex_clocklock: ThreadSanitizer runtimes that do not intercept
// that call never see such a lock taken and report its unlock as the unlock
// of an unlocked mutex. Waiting on a condition variable (pthread_cond_wait,
// pthread_cond_clockwait) is seen, so the hand-over from one holder to the
// next is visible to it.
//
// Meets the standard's Lockable requirements plus try_lock_until with a
// Deadline, so std::unique_lock and std::lock_guard take it. Not recursive;
// unlock only by the holder. Thread-safe. Must outlive every waiter.
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits for the lock without a time limit.
  void lock();
  // Takes the lock if it is free; never waits.
  bool try_lock();
  // Waits for the lock until `deadline` at most and reports whether it was
  // taken. A free lock is taken even when the deadline has passed.
  // Deadline::max() waits without a time limit.
  bool try_lock_until(Deadline deadline);
  // Releases the lock and wakes one waiter.
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable freed_;  // signalled whenever held_ turns false
  bool held_ = false;              // guarded by mu_
};

}  // namespace sshexec
