// Test seam of the file opener: only tests include this header.
#pragma once

#include <sys/types.h>

namespace sshexec::testhooks {

// The openat(2) that openSingleLinkRegular calls. Tests replace it to count
// attempts or inject failures; nothing else may touch it.
using OpenAtFn = int (*)(int dirFd, const char* name, int flags, mode_t mode);
extern OpenAtFn openAt;

}  // namespace sshexec::testhooks
