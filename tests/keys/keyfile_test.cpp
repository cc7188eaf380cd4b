// Private key files: ownership and mode, size bounds, links and types, and
// files that change while they are read.
#include "sshexec/keys/keyfile.h"
#include "sshexec/keys/keyfile_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_hook.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using kxtest::ScratchDir;
using kxtest::writeFile;

const char* const ownershipRefusal = "sshexec: private key must be current-user-owned and not group/world accessible";

TEST(ReadKeyFile, ReadsPrivateFilesOfTheUserWhateverTheOwnerBits) {
  ScratchDir dir;
  for (unsigned mode : {0400u, 0600u, 0700u}) {
    SCOPED_TRACE(mode);
    writeFile(dir / "key", "-----BEGIN KEY-----\n", mode);
    auto bytes = readKeyFile(dir / "key");
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->view(), "-----BEGIN KEY-----\n");
    ::unlink((dir / "key").c_str());
  }
}

TEST(ReadKeyFile, RefusesFilesOpenToGroupOrOthers) {
  ScratchDir dir;
  for (unsigned mode : {0640u, 0604u, 0620u, 0610u, 0601u}) {
    SCOPED_TRACE(mode);
    writeFile(dir / "key", "k", mode);
    auto bytes = readKeyFile(dir / "key");
    EXPECT_EQ(bytes.error().message(), ownershipRefusal);
    ::unlink((dir / "key").c_str());
  }
}

TEST(ReadKeyFile, RefusesAFileOfAnotherUserEvenAt0600) {
  ScratchDir dir;
  writeFile(dir / "key", "k", 0600);
  if (::chown((dir / "key").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here (needs root)";
  }
  auto bytes = readKeyFile(dir / "key");
  EXPECT_EQ(bytes.error().message(), ownershipRefusal);
}

int readHookCalls = 0;

TEST(ReadKeyFile, SizeBoundIsExactAndCheckedBeforeReading) {
  ScratchDir dir;
  readHookCalls = 0;
  const kxtest::ScopedHook<void (*)(int)> hook(testhooks::afterKeyFileRead, [](int) { ++readHookCalls; });
  writeFile(dir / "max", std::string(maxPrivateKeyFileBytes, 'k'));
  auto bytes = readKeyFile(dir / "max");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), 1048576u);
  EXPECT_EQ(readHookCalls, 1);

  writeFile(dir / "over", std::string(maxPrivateKeyFileBytes + 1, 'k'));
  auto none = readKeyFile(dir / "over");
  EXPECT_EQ(none.error().message(), "sshexec: private key exceeds 1048576-byte limit");
  EXPECT_EQ(readHookCalls, 1);  // refused by its status, nothing read
}

TEST(ReadKeyFile, EmptyFileGivesNoBytes) {
  ScratchDir dir;
  writeFile(dir / "empty", "");
  auto bytes = readKeyFile(dir / "empty");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(bytes->empty());
}

TEST(ReadKeyFile, PassesTheOpenersRefusalsUnchanged) {
  ScratchDir dir;
  writeFile(dir / "key", "k");
  ASSERT_EQ(::symlink((dir / "key").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  writeFile(dir / "linked", "k");
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);

  EXPECT_EQ(readKeyFile(dir / "link").error().message(),
            "sshexec: open \"" + dir / "link" + "\": too many levels of symbolic links");
  EXPECT_EQ(readKeyFile(dir / "dir").error().message(),
            "sshexec: \"" + dir / "dir" + "\" is not a regular file");
  EXPECT_EQ(readKeyFile(dir / "linked").error().message(),
            "sshexec: \"" + dir / "linked" + "\" has 2 links; refusing hardlink");
  EXPECT_TRUE(errorIsErrno(readKeyFile(dir / "absent").error(), ENOENT));
}

// What the test does to the file between the read and the second status.
std::string changedPath;

TEST(ReadKeyFile, RefusesAFileThatChangedWhileRead) {
  struct Case {
    const char* what;
    void (*change)(int fd);
  };
  const Case cases[] = {
      {"grows", [](int) { writeFile(changedPath, "k-longer", 0600); }},
      {"shrinks", [](int) { ASSERT_EQ(::truncate(changedPath.c_str(), 1), 0); }},
      {"mode", [](int fd) { ASSERT_EQ(::fchmod(fd, 0400), 0); }},
      {"hard link", [](int) { ASSERT_EQ(::link(changedPath.c_str(), (changedPath + ".2").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    changedPath = dir / "key";
    writeFile(changedPath, "key", 0600);
    auto bytes = [&] {
      const kxtest::ScopedHook<void (*)(int)> hook(testhooks::afterKeyFileRead, c.change);
      return readKeyFile(changedPath);
    }();
    EXPECT_EQ(bytes.error().message(), "sshexec: private key changed while it was read");
    EXPECT_FALSE(bytes);
  }
}

TEST(ReadKeyFile, RefusesAFileGivenToAnotherUserWhileRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot give a file to another user here (needs root)";
  ScratchDir dir;
  changedPath = dir / "key";
  writeFile(changedPath, "key", 0600);
  // Size, mode and links stay as they were; only the owner differs.
  testhooks::afterKeyFileRead = [](int fd) { ASSERT_EQ(::fchown(fd, ::geteuid() + 1, static_cast<gid_t>(-1)), 0); };
  auto bytes = readKeyFile(changedPath);
  testhooks::afterKeyFileRead = nullptr;
  struct stat st {};
  ASSERT_EQ(::stat(changedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid() + 1);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(bytes.error().message(), "sshexec: private key changed while it was read");
  EXPECT_FALSE(bytes);
}

TEST(ReadKeyFile, LeavesNoDescriptorOpen) {
  ScratchDir dir;
  writeFile(dir / "key", "k", 0600);
  writeFile(dir / "open", "k", 0644);
  const int before = kxtest::openDescriptorCount();
  (void)readKeyFile(dir / "key");
  (void)readKeyFile(dir / "open");
  (void)readKeyFile(dir / "absent");
  EXPECT_EQ(kxtest::openDescriptorCount(), before);
}

}  // namespace
}  // namespace sshexec
