// Owned descriptors: a UniqueFd closes what it holds exactly once, when it
// is destroyed, reset or closed, and never what it has released or handed
// on by a move; File names itself in the errors of its close.
#include "sshexec/base/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sshexec {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Both ends of a new pipe, owned by the caller.
struct RawPipe {
  int read = -1;
  int write = -1;
};
RawPipe rawPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, ClosesWhatItOwnsWhenDestroyedAndNothingWhenEmpty) {
  const RawPipe p = rawPipe();
  {
    const UniqueFd held(p.read);
    EXPECT_TRUE(held.valid());
    EXPECT_EQ(held.get(), p.read);
    const UniqueFd empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), -1);
  }
  EXPECT_FALSE(isOpen(p.read));
  EXPECT_TRUE(isOpen(p.write));
  ::close(p.write);
}

TEST(UniqueFd, ReleaseHandsTheNumberOnWithoutClosingIt) {
  const RawPipe p = rawPipe();
  int released = -1;
  {
    UniqueFd held(p.read);
    released = held.release();
    EXPECT_FALSE(held.valid());
  }
  EXPECT_EQ(released, p.read);
  EXPECT_TRUE(isOpen(p.read));
  ::close(p.read);
  ::close(p.write);
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndOwnsTheNewOne) {
  const RawPipe p = rawPipe();
  UniqueFd held(p.read);
  held.reset(p.write);
  EXPECT_FALSE(isOpen(p.read));
  EXPECT_EQ(held.get(), p.write);
  held.reset();
  EXPECT_FALSE(isOpen(p.write));
  EXPECT_FALSE(held.valid());
}

TEST(UniqueFd, MovingTransfersOwnershipAndAssignmentClosesWhatTheTargetHeld) {
  const RawPipe p = rawPipe();
  UniqueFd first(p.read);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is checked
  EXPECT_EQ(second.get(), p.read);

  UniqueFd target(p.write);
  target = std::move(second);
  EXPECT_FALSE(isOpen(p.write)) << "the target's own descriptor is closed";
  EXPECT_TRUE(isOpen(p.read));
  EXPECT_EQ(target.get(), p.read);

  UniqueFd& self = target;
  target = std::move(self);
  EXPECT_EQ(target.get(), p.read) << "a move onto itself keeps the descriptor";
  EXPECT_TRUE(isOpen(p.read));
}

TEST(UniqueFd, CloseReportsTheSystemsErrorAndReleasesTheNumberEitherWay) {
  const RawPipe p = rawPipe();
  UniqueFd held(p.read);
  EXPECT_FALSE(held.close());
  EXPECT_FALSE(held.valid());
  EXPECT_FALSE(isOpen(p.read));
  EXPECT_EQ(held.close().message(), Error::fromErrno(EBADF).message());

  // A number that is not open (closed behind the owner's back): close(2)
  // fails, and the owner lets the number go all the same.
  UniqueFd stale(p.write);
  ::close(p.write);
  EXPECT_EQ(stale.close().message(), Error::fromErrno(EBADF).message());
  EXPECT_FALSE(stale.valid());
}

TEST(File, CloseNamesTheFileAndRefusesASecondClose) {
  const RawPipe p = rawPipe();
  ::close(p.write);
  File file(UniqueFd(p.read), "kx-agent");
  EXPECT_FALSE(file.close());
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(file.close().message(), "close kx-agent: file already closed");
}

}  // namespace
}  // namespace sshexec
