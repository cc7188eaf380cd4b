// Test seam of the known-hosts store: only tests include this header. Its
// lock's seam is in base/file_lock_testing.h.
#pragma once

namespace sshexec::testhooks {

// The flush of a descriptor to stable storage that the store calls for the
// known-hosts file, and for its directory after the file was created.
// Returns 0, or -1 with errno set. Defaults to syncToStableStorage
// (base/full_sync.h); tests replace it to see what is flushed and to inject
// failures; nothing else may touch it.
using SyncFn = int (*)(int fd);
extern SyncFn syncFd;

}  // namespace sshexec::testhooks
