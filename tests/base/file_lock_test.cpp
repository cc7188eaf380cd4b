// The cross-process lock: the private lock file it makes, exclusion of
// another process, the end of a wait at the deadline or with the context,
// and lock and unlock failures, each leaving no descriptor open.
#include "sshexec/base/file_lock.h"
#include "sshexec/base/file_lock_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/lock_probe.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using namespace std::chrono_literals;
using kxtest::FlockHook;
using kxtest::lockStateSeenByAnotherProcess;

// Permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

int failing(int fd, int op, int which) {
  if (op == which) {
    errno = EIO;
    return -1;
  }
  return ::flock(fd, op);
}

TEST(FileLock, MakesAPrivateLockFileAndHoldsItAgainstOtherProcessesUntilReleased) {
  kxtest::ScratchDir dir;
  const std::string path = dir / "a/b/x.lock";
  ::umask(022);  // so that a mode wider than 0700 or 0600 would show
  auto lock = lockFile(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(lockStateSeenByAnotherProcess(path), "held");
  EXPECT_FALSE(lock->release());
  EXPECT_EQ(lockStateSeenByAnotherProcess(path), "free");
  EXPECT_FALSE(lock->release()) << "a second release is a no-op";

  // A lock file that is there already is made private too.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = lockFile(path, MonoClock::now() + 1s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_FALSE(again->release());
}

// Another open file description holding the flock stands for another
// process's; the waits here need no second thread.
TEST(FileLock, AWaitEndsAtTheDeadlineOrWithTheContextAndAFreeLockIsTakenAnyway) {
  kxtest::ScratchDir dir;
  const std::string path = dir / "x.lock";
  const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto made = Context::withCancel();  // its descriptors are open from here on
  ASSERT_TRUE(made);
  const int before = kxtest::openDescriptorCount();

  const auto start = MonoClock::now();
  auto timedOut = lockFile(path, start + 100ms);
  ASSERT_FALSE(timedOut);
  EXPECT_GE(MonoClock::now(), start + 100ms);
  EXPECT_EQ(timedOut.error().message(), "flock " + path + ": another holder kept the lock past the time limit");
  EXPECT_TRUE(errorIs(timedOut.error(), ErrTimeout));

  const Error reason = Error::withCauses("caller gave up", {ErrCanceled});
  made->cancel(reason);
  auto canceled = lockFile(path, MonoClock::now() + 30s, *made);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "flock " + path + ": caller gave up");
  EXPECT_TRUE(errorIs(canceled.error(), reason));
  EXPECT_FALSE(errorIs(canceled.error(), ErrTimeout));
  EXPECT_EQ(kxtest::openDescriptorCount(), before);

  ::close(held);
  auto free = lockFile(path, MonoClock::now() - 1s, *made);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE(free->release());
}

TEST(FileLock, LockAndUnlockFailuresNameTheFileAndLeaveNothingOpen) {
  kxtest::ScratchDir dir;
  const std::string path = dir / "x.lock";
  const int before = kxtest::openDescriptorCount();
  struct Case {
    const char* name;
    testhooks::FlockFn flock;
    Deadline deadline;  // Deadline::max(): the blocking wait; else the timed one
  };
  const Case cases[] = {
      {"lock, blocking", [](int fd, int op) { return failing(fd, op, LOCK_EX); }, Deadline::max()},
      {"lock, timed", [](int fd, int op) { return failing(fd, op, LOCK_EX | LOCK_NB); }, MonoClock::now() + 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlockHook hook(c.flock);
    auto lock = lockFile(path, c.deadline);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "flock " + path + ": input/output error");
    EXPECT_TRUE(errorIsErrno(lock.error(), EIO));
    EXPECT_EQ(kxtest::openDescriptorCount(), before);
  }

  auto lock = lockFile(path);
  ASSERT_TRUE(lock) << lock.error().message();
  {
    FlockHook hook([](int fd, int op) { return failing(fd, op, LOCK_UN); });
    Error err = lock->release();
    EXPECT_EQ(err.message(), "flock " + path + ": input/output error");
    EXPECT_TRUE(errorIsErrno(err, EIO));
  }
  // Closed all the same, which drops the lock.
  EXPECT_EQ(kxtest::openDescriptorCount(), before);
  EXPECT_EQ(lockStateSeenByAnotherProcess(path), "free");
}

}  // namespace
}  // namespace sshexec
