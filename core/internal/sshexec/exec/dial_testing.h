// Test seam of the dialler: only tests include this header.
#pragma once

#include <netdb.h>

namespace sshexec::testhooks {

// The name lookup the resolver thread calls (getaddrinfo). Tests replace it
// with a stuck resolver; nothing else may touch it.
using GetAddrInfoFn = int (*)(const char* host, const char* service, const struct addrinfo* hints,
                              struct addrinfo** result);
extern GetAddrInfoFn getAddrInfo;

}  // namespace sshexec::testhooks
