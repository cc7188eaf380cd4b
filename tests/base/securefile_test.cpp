// Single-link regular file opening: links, types, creation, retries.
#include "sshexec/base/securefile.h"
#include "sshexec/base/securefile_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_hook.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using kxtest::InDir;
using kxtest::ScratchDir;
using kxtest::writeFile;

TEST(CleanPath, CleansLexically) {
  // Cleaning is purely lexical. An empty path becomes "." and repeated slashes and "." elements
  // drop. A ".." cancels the name before it, a leading ".." stays on a relative path, and at the
  // root it vanishes, so "/../a/../b" gives "/b".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},        {"..", ".."},     {"../..", "../.."},
      {"a/", "a"},        {"a//b/./c", "a/b/c"}, {"a/b/..", "a"}, {"a/..", "."},
      {"/", "/"},         {"//", "/"},       {"/..", "/"},     {"/../a/../b", "/b"},
      {"../a/../../b", "../../b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
  // dirName ignores a trailing slash, so "a/b/c/" gives "a/b"; a bare name gives "." and a
  // root-level name gives "/".
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a/b/c/"), "a/b");
}

TEST(OpenSingleLinkRegular, RefusesPathsWithoutAFileName) {
  // Each of these cleans to ".", ".." or "/", none of which names a file. The error quotes the
  // path as given, not its clean form, and the descriptor count shows nothing was left open.
  const char* paths[] = {"", ".", "..", "../..", "a/..", "/", "//"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const int before = kxtest::openDescriptorCount();
    auto file = openSingleLinkRegular(path, O_RDONLY, 0);
    EXPECT_EQ(file.error().message(), "sshexec: invalid file path \"" + std::string(path) + "\"");
    EXPECT_FALSE(file);
    EXPECT_EQ(kxtest::openDescriptorCount(), before);
  }
}

TEST(OpenSingleLinkRegular, RefusesANulByteBeforeAnySystemCall) {
  ScratchDir dir;
  writeFile(dir / "key", "x");
  // The embedded NUL would cut the path at ".../key" for any C-string call. It is refused instead,
  // and shown as \x00 in the message.
  const std::string path = dir / "key" + std::string("\0.bak", 5);
  auto file = openSingleLinkRegular(path, O_RDONLY, 0);
  EXPECT_EQ(file.error().message(), "sshexec: invalid file path \"" + dir / "key" + "\\x00.bak\"");
}

TEST(OpenSingleLinkRegular, OpensRelativePathsNamedByTheirCleanForm) {
  ScratchDir dir;
  writeFile(dir / "a", "content");
  ASSERT_EQ(::mkdir((dir / "b").c_str(), 0700), 0);
  // InDir makes the scratch directory current for this scope. Every spelling below cleans to "a",
  // which name() reports, and the descriptor carries close-on-exec.
  InDir in(dir.path());
  for (const char* path : {"a", "a/", "./a", "b/../a"}) {
    SCOPED_TRACE(path);
    auto file = openSingleLinkRegular(path, O_RDONLY, 0);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->name(), "a");
    char buf[16] = {};
    EXPECT_EQ(::read(file->fd(), buf, sizeof buf), 7);
    EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(OpenSingleLinkRegular, RefusesSymbolicLinkAsLastElement) {
  ScratchDir dir;
  writeFile(dir / "target", "secret");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);

  // A symbolic link as the last element is refused with ELOOP, even though its target is a
  // readable regular file.
  auto file = openSingleLinkRegular(dir / "link", O_RDONLY, 0);
  EXPECT_EQ(file.error().message(),
            "sshexec: open \"" + dir / "link" + "\": too many levels of symbolic links");
  EXPECT_TRUE(errorIsErrno(file.error(), ELOOP));

  // With O_CREAT nothing is created through a dangling link.
  auto created = openSingleLinkRegular(dir / "dangling", O_WRONLY | O_CREAT, 0600);
  // Dangling case: O_CREAT must not create the link's target. The stat below confirms "missing"
  // still does not exist.
  EXPECT_TRUE(errorIsErrno(created.error(), ELOOP)) << created.error().message();
  struct stat st {};
  EXPECT_NE(::stat((dir / "missing").c_str(), &st), 0);
}

TEST(OpenSingleLinkRegular, RefusesSymbolicLinkAsParentsLastElement) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  writeFile(dir / "real/file", "x");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);

  // Here the link is the parent's last element; the parent directory is opened without following
  // it.
  auto file = openSingleLinkRegular(dir / "alias/file", O_RDONLY, 0);
  // Linux reports ENOTDIR for O_DIRECTORY|O_NOFOLLOW on a link, BSDs ELOOP.
  EXPECT_TRUE(errorIsErrno(file.error(), ENOTDIR) || errorIsErrno(file.error(), ELOOP))
      << file.error().message();
  // rfind(prefix, 0) == 0 checks only that the message starts with the parent-directory prefix,
  // since the errno text differs by platform.
  EXPECT_EQ(file.error().message().rfind("sshexec: open parent directory \"" + dir / "alias" + "\": ", 0), 0u)
      << file.error().message();

  // The same file reached through the real directory opens.
  auto direct = openSingleLinkRegular(dir / "real/file", O_RDONLY, 0);
  ASSERT_TRUE(direct) << direct.error().message();
}

TEST(OpenSingleLinkRegular, RefusesHardLinkedFileAndLeavesItUnchanged) {
  ScratchDir dir;
  writeFile(dir / "one", "unchanged");
  ASSERT_EQ(::link((dir / "one").c_str(), (dir / "two").c_str()), 0);
  const int before = kxtest::openDescriptorCount();
  // With two links the open is refused before anything is written, even with O_APPEND | O_CREAT.
  // No descriptor stays open, and the other name's content is unchanged.
  auto file = openSingleLinkRegular(dir / "one", O_WRONLY | O_APPEND | O_CREAT, 0600);
  EXPECT_EQ(file.error().message(), "sshexec: \"" + dir / "one" + "\" has 2 links; refusing hardlink");
  EXPECT_EQ(kxtest::openDescriptorCount(), before);
  EXPECT_EQ(kxtest::readFile(dir / "two"), "unchanged");
}

TEST(OpenSingleLinkRegular, RefusesNonRegularFilesWithoutBlocking) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "dir"}) {
    SCOPED_TRACE(name);
    // A FIFO without a writer would block a plain open forever.
    auto file = openSingleLinkRegular(dir / name, O_RDONLY, 0);
    EXPECT_EQ(file.error().message(), "sshexec: \"" + dir / name + "\" is not a regular file");
  }
  // /dev/null is a character device, so it is refused as not regular, like the FIFO and the
  // directory.
  auto devnull = openSingleLinkRegular("/dev/null", O_RDONLY, 0);
  EXPECT_EQ(devnull.error().message(), "sshexec: \"/dev/null\" is not a regular file");
}

TEST(OpenSingleLinkRegular, MissingFileOrParentIsRecognisedAsNotExisting) {
  ScratchDir dir;
  auto file = openSingleLinkRegular(dir / "absent", O_RDONLY, 0);
  EXPECT_EQ(file.error().message(), "sshexec: open \"" + dir / "absent" + "\": no such file or directory");
  EXPECT_TRUE(errorIsErrno(file.error(), ENOENT));

  // A missing parent fails at the parent-directory stage, with the parent's path in the message; a
  // missing file fails at the file's own open.
  auto file2 = openSingleLinkRegular(dir / "nodir/absent", O_RDONLY, 0);
  EXPECT_EQ(file2.error().message(),
            "sshexec: open parent directory \"" + dir / "nodir" + "\": no such file or directory");
  EXPECT_TRUE(errorIsErrno(file2.error(), ENOENT));
}

TEST(OpenSingleLinkRegular, CreatesWithPermissionBitsOnly) {
  ScratchDir dir;
  const mode_t oldMask = ::umask(022);
  // 07666 is asked for. The set-id and sticky bits are dropped and umask 022 then removes group
  // and other write, leaving 0644.
  auto file = openSingleLinkRegular(dir / "new", O_WRONLY | O_CREAT, 07666);
  ::umask(oldMask);
  ASSERT_TRUE(file) << file.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // set-id and sticky bits dropped, umask applied
  // The returned descriptor is non-blocking, the way a FIFO is kept from blocking the open.
  EXPECT_TRUE(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK);
}

// Counts calls of the system open and lets each fail with ENOENT, as when the
// parent directory disappears between the two opens.
int openAttempts = 0;
// Ignores its arguments and fails every call with ENOENT.
int failingOpenAt(int, const char*, int, mode_t) {
  ++openAttempts;
  errno = ENOENT;
  return -1;
}

// For each test, SetUp resets the counter, and the member hook makes testhooks::openAt point at
// failingOpenAt.
class OpenAtHook : public ::testing::Test {
 protected:
  void SetUp() override { openAttempts = 0; }

 private:
  const kxtest::ScopedHook<testhooks::OpenAtFn> hook_{testhooks::openAt, failingOpenAt};
};

// With O_CREAT an ENOENT is retried: four attempts in all, and the last ENOENT is reported with
// the file's path.
TEST_F(OpenAtHook, CreatingRetriesEnoentFourTimes) {
  ScratchDir dir;
  auto file = openSingleLinkRegular(dir / "f", O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(openAttempts, 4);
  EXPECT_TRUE(errorIsErrno(file.error(), ENOENT));
  EXPECT_EQ(file.error().message(), "sshexec: open \"" + dir / "f" + "\": no such file or directory");
}

// Without O_CREAT there is no retry.
TEST_F(OpenAtHook, WithoutCreateOneAttempt) {
  ScratchDir dir;
  auto file = openSingleLinkRegular(dir / "f", O_RDONLY, 0);
  EXPECT_EQ(openAttempts, 1);
  EXPECT_TRUE(errorIsErrno(file.error(), ENOENT));
}

// Fails with the errors in `injected`, one per call, then opens for real.
std::vector<int> injected;
int interruptedOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  // The post-increment makes attempt k (counting from 1) fail with injected[k-1]; once the list is
  // used up, the real openat runs.
  if (openAttempts++ < static_cast<int>(injected.size())) {
    errno = injected[static_cast<std::size_t>(openAttempts - 1)];
    return -1;
  }
  return ::openat(dirFd, name, flags, mode);
}

TEST_F(OpenAtHook, CreatingRetriesAnInterruptedOpen) {
  // Replaces the fixture's failing hook with one that can also succeed.
  testhooks::openAt = interruptedOpenAt;
  struct Case {
    std::vector<int> errors;  // what the first attempts fail with
    int flags;
    int attempts;             // the attempts made
    bool opened;
  };
  // ENOENT and EINTR are both retried under O_CREAT, so a mix of three still opens on the fourth
  // attempt. Four EINTRs use up every attempt and are reported as EINTR.
  const Case cases[] = {
      {{EINTR}, O_WRONLY | O_CREAT, 2, true},
      {{EINTR, EINTR, EINTR}, O_WRONLY | O_CREAT, 4, true},
      {{ENOENT, EINTR, ENOENT}, O_WRONLY | O_CREAT, 4, true},
      {{EINTR, EINTR, EINTR, EINTR}, O_WRONLY | O_CREAT, 4, false},
      // Without O_CREAT there is one attempt, whatever the error.
      {{EINTR}, O_RDONLY, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.errors) + (c.flags & O_CREAT ? " creating" : " reading"));
    ScratchDir dir;
    // Reading needs an existing file, so the injected EINTR is the only reason the open fails.
    if (!(c.flags & O_CREAT)) writeFile(dir / "f", "x");
    injected = c.errors;
    // SetUp runs once for the whole loop, so each case resets the counter itself.
    openAttempts = 0;
    auto file = openSingleLinkRegular(dir / "f", c.flags, 0600);
    EXPECT_EQ(openAttempts, c.attempts);
    if (c.opened) {
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_TRUE(file->valid());
      struct stat st {};
      EXPECT_EQ(::stat((dir / "f").c_str(), &st), 0);
    } else {
      EXPECT_FALSE(file);
      EXPECT_EQ(file.error().message(), "sshexec: open \"" + dir / "f" + "\": interrupted system call");
      EXPECT_TRUE(errorIsErrno(file.error(), EINTR));
    }
  }
}

// Opens for real, then removes the name, as a rival process might between
// the open and the status read.
int unlinkingOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  ++openAttempts;
  const int fd = ::openat(dirFd, name, flags, mode);
  // Removing the only name after a successful open leaves the descriptor's file with zero links.
  if (fd >= 0) ::unlinkat(dirFd, name, 0);
  return fd;
}

TEST_F(OpenAtHook, FileUnlinkedAfterOpeningHasNoLinkAndIsRefused) {
  const kxtest::ScopedHook<testhooks::OpenAtFn> unlinking(testhooks::openAt, unlinkingOpenAt);
  ScratchDir dir;
  writeFile(dir / "f", "x");
  const int before = kxtest::openDescriptorCount();
  auto file = openSingleLinkRegular(dir / "f", O_RDONLY, 0);
  // The link check runs on the open descriptor, so it sees zero links, refuses, and closes the
  // descriptor.
  EXPECT_EQ(file.error().message(), "sshexec: \"" + dir / "f" + "\" has 0 links; refusing hardlink");
  EXPECT_FALSE(file);
  EXPECT_EQ(kxtest::openDescriptorCount(), before);
}

TEST(MkdirAll, CreatesMissingParentsWithMode) {
  ScratchDir dir;
  // umask 0 so the created directories show exactly the requested 0700.
  const mode_t oldMask = ::umask(0);
  const Error err = mkdirAll(dir / "a/b/c", 0700);
  ::umask(oldMask);
  ASSERT_FALSE(err) << err.message();
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  // Directories that already exist are not an error.
  EXPECT_FALSE(mkdirAll(dir / "a/b", 0700));  // existing: fine
  writeFile(dir / "file", "");
  // A regular file in the middle of the path gives ENOTDIR.
  EXPECT_TRUE(errorIsErrno(mkdirAll(dir / "file/sub", 0700), ENOTDIR));
}

TEST(MkdirAll, RefusesAPathTooLongForTheSystemBeforeMakingAnything) {
  ScratchDir dir;
  // One case is a path of exactly PATH_MAX bytes, the other 1 MiB; the loop grows "d/d/..." until
  // it reaches the size.
  for (const std::size_t size : {std::size_t{PATH_MAX}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string path = dir / "d";
    while (path.size() < size) path += "/d";
    const Error err = mkdirAll(path, 0700);
    EXPECT_TRUE(errorIsErrno(err, ENAMETOOLONG)) << err.message().substr(0, 100);
    struct stat st {};
    // Not even the first "d" exists, so the length is rejected before any mkdir runs.
    EXPECT_NE(::stat((dir / "d").c_str(), &st), 0) << "a parent was made";
  }
}

}  // namespace
}  // namespace sshexec
