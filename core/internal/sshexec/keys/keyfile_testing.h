// Test seam of the private key file reader: only tests include this header.
#pragma once

namespace sshexec::testhooks {

// Called with the open descriptor after the file was read and before its
// status is taken again; tests use it to change the file under the reader.
// Null (the default): nothing is called.
extern void (*afterKeyFileRead)(int fd);

}  // namespace sshexec::testhooks
