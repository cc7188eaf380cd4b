// The wiping allocators' part for macOS: nothing about the allocator's
// headers is known, so every block is wiped whole and given back through
// free. This file cannot be built on these Linux machines and is untested.
#include "wipe_on_free_platform.h"

#if KX_WIPE_ON_FREE && defined(__APPLE__)

#include <malloc/malloc.h>

namespace kxssh::wipe {

std::size_t usableSize(void* block) noexcept { return malloc_size(block); }
WipeMode currentMode() noexcept { return WipeMode::everyBlock; }
bool hasOwnMapping(const void*) noexcept { return false; }
void release(WipeMode, void* block) noexcept { std::free(block); }
WipeMode exchangeMode(WipeMode) noexcept { return WipeMode::everyBlock; }
bool chunkChecksPass() noexcept { return false; }

namespace {

// The executable's own initialisers run after those of the libraries it
// loads: installing succeeds only if none of them allocated through OpenSSL
// yet (libssh's does).
[[gnu::constructor]] void installAtStart() { installAtLoad(); }

}  // namespace

}  // namespace kxssh::wipe

#endif  // KX_WIPE_ON_FREE && __APPLE__
