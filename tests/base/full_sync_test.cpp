// The flush to stable storage: success for what can be flushed (a file, a
// directory), the system's error, in errno, for what cannot.
#include "sshexec/base/full_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sshexec/base/unique_fd.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

TEST(SyncToStableStorage, FlushesFilesAndDirectoriesAndReportsWhatCannotBeFlushed) {
  kxtest::ScratchDir dir;
  kxtest::writeFile(dir / "file", "record\n");
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const UniqueFd pipeRead(pipeFds[0]);
  const UniqueFd pipeWrite(pipeFds[1]);
  const UniqueFd file(::open((dir / "file").c_str(), O_RDWR | O_CLOEXEC));
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(file.valid() && directory.valid());
  int closed = -1;
  {
    const UniqueFd gone(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    closed = gone.get();
  }

  struct Case {
    const char* what;
    int fd;
    int result;  // what the flush returns
    int code;    // errno after a failure
  };
  const Case cases[] = {
      {"regular file", file.get(), 0, 0},
      {"directory", directory.get(), 0, 0},
      {"pipe", pipeWrite.get(), -1, EINVAL},
      {"closed descriptor", closed, -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(syncToStableStorage(c.fd), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.code);
    }
  }
}

}  // namespace
}  // namespace sshexec
