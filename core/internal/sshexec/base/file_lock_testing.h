// Test seam of the cross-process lock: only tests include this header.
#pragma once

namespace sshexec::testhooks {

// The flock(2) that lockFile and FileLock call for locking and unlocking.
// Tests replace it to inject lock and unlock failures; nothing else may
// touch it.
using FlockFn = int (*)(int fd, int operation);
extern FlockFn flockFile;

}  // namespace sshexec::testhooks
