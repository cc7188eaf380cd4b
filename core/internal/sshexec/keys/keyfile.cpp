// Private key file reading. Both inspections look at the open descriptor, so
// the before/after comparison catches a file that grows, shrinks, changes
// mode or owner, or gains a hard link while it is read; the opener already
// refused symbolic links, hard links and anything but a regular file.
#include "sshexec/keys/keyfile.h"
#include "sshexec/keys/keyfile_testing.h"

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "sshexec/base/io.h"
#include "sshexec/base/securefile.h"

namespace sshexec {

namespace testhooks {
void (*afterKeyFileRead)(int fd) = nullptr;
}  // namespace testhooks

namespace {

bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid;
}

}  // namespace

ErrorOr<SecretBytes> readKeyFile(std::string_view path) {
  auto opened = openSingleLinkRegular(path, O_RDONLY, 0);
  if (!opened) return opened.error();
  File& file = *opened;
  // The file is closed by File's destructor on every way out; a close error
  // after a read-only use changes nothing.

  struct stat before {};
  if (::fstat(file.fd(), &before) != 0) {
    return errorf("sshexec: inspect private key: %w", Error::fromErrno(errno));
  }
  if (before.st_uid != ::geteuid() || (before.st_mode & 077) != 0) {
    return Error::make("sshexec: private key must be current-user-owned and not group/world accessible");
  }
  const Error tooLarge = errorf("sshexec: private key exceeds %d-byte limit",
                                static_cast<unsigned long long>(maxPrivateKeyFileBytes));
  if (before.st_size < 0 || static_cast<unsigned long long>(before.st_size) > maxPrivateKeyFileBytes) {
    return tooLarge;
  }

  // Room for one byte past the limit, allocated once: growth would leave
  // unwiped copies of the key behind. EAGAIN cannot happen on a regular
  // file despite O_NONBLOCK, so the source never waits.
  SecretBytes bytes(maxPrivateKeyFileBytes + 1);
  FdSource source(file.fd());
  const BoundedRead got = readAtMost(source, std::span(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  if (got.err) return errorf("sshexec: read private key: %w", got.err);
  const std::size_t have = got.size;
  bytes.resize(have);  // wipes the unused tail
  if (have > maxPrivateKeyFileBytes) return tooLarge;

  if (testhooks::afterKeyFileRead) testhooks::afterKeyFileRead(file.fd());
  struct stat after {};
  if (::fstat(file.fd(), &after) != 0) {
    return errorf("sshexec: re-inspect private key: %w", Error::fromErrno(errno));
  }
  if (!sameFileState(before, after) || static_cast<unsigned long long>(after.st_size) != have) {
    return Error::make("sshexec: private key changed while it was read");
  }
  return bytes;
}

}  // namespace sshexec
