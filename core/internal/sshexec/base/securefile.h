// The one way the helper opens local files: the opened object must be a
// regular file with exactly one directory entry, reached without a symbolic
// link as its last element or as the last element of its parent. Every check
// is made on the open descriptor. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "sshexec/base/errors.h"
#include "sshexec/base/unique_fd.h"

namespace sshexec {

// Opens `path` with the caller's `flags` (one access mode, optionally O_CREAT
// and O_APPEND) plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC; `perm & 0777` is
// the mode of a file it creates. On success the File is named by the
// lexically cleaned path. A missing file or parent is recognisable through
// errorIsErrno(err, ENOENT). No descriptor stays open on failure.
ErrorOr<File> openSingleLinkRegular(std::string_view path, int flags, mode_t perm);

// Opens `path` as a private file in a private directory: creates the
// missing directories of `path` (mkdirAll, 0700), opens it with
// openSingleLinkRegular with `flags` (one access mode, optionally O_APPEND)
// plus O_CREAT, a new file 0600, and then sets it to 0600 through the
// descriptor, so that a file that was already there is private before a
// byte of it is read or written. The failures of the directory creation and
// of the open are returned unchanged; a failed mode change reads
// "chmod <path>: <system error>", joined with the close's failure.
ErrorOr<File> openPrivateFile(std::string_view path, int flags);

// Lexical path cleaning, without looking at the file system: runs of "/"
// become one, "." elements are dropped, "x/.." pairs removed, ".." right
// after the root dropped ("/.." is "/") while leading ".." elements of a
// relative path stay, a trailing "/" removed, and an empty result is ".".
std::string cleanPath(std::string_view path);

// Everything before the last element, cleaned ("." when there is no "/").
std::string dirName(std::string_view path);

// Creates `dir` and any missing parents with `mode` (reduced by the umask);
// existing directories are left as they are. Errors read
// "mkdir <path>: <system error>", wrapping the system error.
Error mkdirAll(std::string_view dir, mode_t mode);

}  // namespace sshexec
