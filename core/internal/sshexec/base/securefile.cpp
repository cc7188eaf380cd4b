// Single-link regular file opening, the private file made on top of it, and
// the directory helpers.
//
// Why the two-step open: the parent is opened with O_NOFOLLOW|O_DIRECTORY
// and the last element is opened relative to it with O_NOFOLLOW, so neither
// the file nor the directory holding it can be a symbolic link; fstat on the
// resulting descriptor then proves type and link count for exactly the
// object that was opened, whatever is renamed in between.
#include "sshexec/base/securefile.h"
#include "sshexec/base/securefile_testing.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sshexec/base/text.h"

namespace sshexec {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // leading ".." of a relative path stays
      }
      // "/.." is "/": nothing to remove above the root.
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirName(std::string_view path) {
  const std::string clean = cleanPath(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(std::string_view(clean).substr(0, slash));
}

Error mkdirAll(std::string_view dir, mode_t mode) {
  if (hasNul(dir)) return errorf("mkdir %s: %w", quote(dir), Error::fromErrno(EINVAL));
  // The system takes no path this long, so the final mkdir would fail; say
  // so before any parent is made. This also bounds the walk up the path: a
  // path of a megabyte would otherwise nest as deep as it has elements.
  if (dir.size() >= PATH_MAX) return errorf("mkdir %s: %w", dir, Error::fromErrno(ENAMETOOLONG));
  const std::string path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errorf("mkdir %s: %w", path, Error::fromErrno(ENOTDIR));
  }
  // Create the parent first; "." and "/" always exist.
  const std::string clean = cleanPath(path);
  const std::string parent = dirName(clean);
  if (parent != clean && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    // Another process may have made it meanwhile; that is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return errorf("mkdir %s: %w", path, Error::fromErrno(saved));
  }
  return Error();
}

namespace testhooks {
OpenAtFn openAt = [](int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
};
}  // namespace testhooks

namespace {

// Closes `fd` and returns the close failure, if any, for joining.
Error closeForJoin(UniqueFd& fd) {
  return fd.close();
}

}  // namespace

ErrorOr<File> openSingleLinkRegular(std::string_view path, int flags, mode_t perm) {
  // A C API would cut the path at a NUL byte and open some other file.
  if (hasNul(path)) return errorf("sshexec: invalid file path %q", path);

  const std::string clean = cleanPath(path);
  const std::size_t slash = clean.rfind('/');
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (base == "." || base == ".." || base.empty() || clean == "/") {
    return errorf("sshexec: invalid file path %q", path);
  }
  const std::string parent = dirName(clean);

  UniqueFd dirFd(::open(parent.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dirFd) {
    return errorf("sshexec: open parent directory %q: %w", parent, Error::fromErrno(errno));
  }

  const int openFlags = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const bool creating = (flags & O_CREAT) != 0;
  int fd = -1;
  int openErrno = 0;
  // A creating open that meets ENOENT lost a race over the name (a rival
  // removed what the lookup found, as between the kernel's lookup and its
  // create), and one interrupted by a signal meets EINTR: both may succeed
  // when tried again. A few attempts ride out a brief race and still end
  // quickly when the directory itself is gone.
  constexpr int createAttempts = 4;
  for (int attempt = 0; attempt < createAttempts; ++attempt) {
    fd = testhooks::openAt(dirFd.get(), base.c_str(), openFlags, static_cast<mode_t>(perm & 0777));
    openErrno = fd < 0 ? errno : 0;
    if (fd >= 0 || !creating || (openErrno != ENOENT && openErrno != EINTR)) break;
  }
  UniqueFd file(fd);

  Error closeDirErr = dirFd.close();
  if (!file) {
    return joinErrors({errorf("sshexec: open %q: %w", clean, Error::fromErrno(openErrno)), closeDirErr});
  }
  if (closeDirErr) {
    Error closeErr = closeForJoin(file);
    return joinErrors({errorf("sshexec: close parent directory %q: %w", parent, closeDirErr), closeErr});
  }

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    Error statErr = Error::fromErrno(errno);
    Error closeErr = closeForJoin(file);
    return joinErrors({errorf("sshexec: inspect %q: %w", clean, statErr), closeErr});
  }
  if ((st.st_mode & S_IFMT) != S_IFREG) {
    Error closeErr = closeForJoin(file);
    return joinErrors({errorf("sshexec: %q is not a regular file", clean), closeErr});
  }
  if (st.st_nlink != 1) {
    Error closeErr = closeForJoin(file);
    return joinErrors({errorf("sshexec: %q has %d links; refusing hardlink", clean,
                              static_cast<unsigned long long>(st.st_nlink)),
                       closeErr});
  }
  return File(std::move(file), clean);
}

ErrorOr<File> openPrivateFile(std::string_view path, int flags) {
  if (Error err = mkdirAll(dirName(path), 0700)) return err;
  auto opened = openSingleLinkRegular(path, flags | O_CREAT, 0600);
  if (!opened) return opened.error();
  // The open's mode applies only to a file it creates.
  if (::fchmod(opened->fd(), 0600) != 0) {
    Error chmodErr = errorf("chmod %s: %w", opened->name(), Error::fromErrno(errno));
    Error closeErr = opened->close();
    return joinErrors({chmodErr, closeErr});
  }
  return opened;
}

}  // namespace sshexec
