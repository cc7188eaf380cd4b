// The wiping allocators' part for Linux with a C library other than glibc
// (musl): nothing about the allocator's headers is known, so every block is
// wiped whole and given back through free. This file cannot be built on
// these glibc machines and is untested.
#include "wipe_on_free_platform.h"

#if KX_WIPE_ON_FREE && defined(__linux__) && !defined(__GLIBC__)

#include <malloc.h>

namespace kxssh::wipe {

std::size_t usableSize(void* block) noexcept { return malloc_usable_size(block); }
WipeMode currentMode() noexcept { return WipeMode::everyBlock; }
bool hasOwnMapping(const void*) noexcept { return false; }
void release(WipeMode, void* block) noexcept { std::free(block); }
WipeMode exchangeMode(WipeMode) noexcept { return WipeMode::everyBlock; }
bool chunkChecksPass() noexcept { return false; }

namespace {

// Runs before every shared library's initialiser (musl passes argc, argv
// and envp, which are not needed), while the process has one thread.
void installFromPreinit(int, char**, char**) { installAtLoad(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const installEntry)(int, char**, char**) = installFromPreinit;

}  // namespace

}  // namespace kxssh::wipe

#endif  // KX_WIPE_ON_FREE && __linux__ && !__GLIBC__
