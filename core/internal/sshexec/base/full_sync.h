// Flushing a descriptor's data to stable storage, so that a write survives a
// crash or a power loss and not only the process's exit. Stateless; safe
// from any thread.
#pragma once

namespace sshexec {

// Flushes `fd` (a file, or a directory whose entries must last) down to the
// storage device. Returns 0, or -1 with errno set by the failing call. A
// signal that interrupts the flush does not end it: the call is repeated.
int syncToStableStorage(int fd);

}  // namespace sshexec
