// Test seam of the executor: only tests include this header.
#pragma once

namespace sshexec {

class SecretBytes;  // base/secret.h

namespace testhooks {
// Called by Executor::signer with the resolved key bytes right after they
// were wiped, before their buffer is released; tests check the wipe. Null
// (the default): nothing is called.
extern void (*afterKeyBytesWiped)(const SecretBytes& bytes);
}  // namespace testhooks

}  // namespace sshexec
