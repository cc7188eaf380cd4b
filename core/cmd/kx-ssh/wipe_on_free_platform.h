// The seam between the wiping allocators' portable part (wipe_on_free.cpp)
// and the part that depends on the C library: wipe_on_free_glibc.cpp,
// wipe_on_free_musl.cpp or wipe_on_free_macos.cpp, each compiled to nothing
// but on its own platform. Also decides whether the allocators are built at
// all: not under a sanitizer that brings allocators of its own (address,
// thread, memory), where every file here compiles to nothing but the test
// seams' answers.
#pragma once

#include <cstddef>
#include <cstdlib>  // through the C library's own header, defines __GLIBC__ with glibc

#include "wipe_on_free_testing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_WIPE_ON_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(hwaddress_sanitizer)
#define KX_WIPE_ON_FREE 0
#endif
#endif
#ifndef KX_WIPE_ON_FREE
#define KX_WIPE_ON_FREE 1
#endif

namespace kxssh::wipe {

// ---- Provided by the platform's file ----

// The usable size of a block from malloc: every byte of it is wiped.
std::size_t usableSize(void* block) noexcept;

// The mode the process runs in, settled by the first call, which happens
// from the pre-initialisation array at the latest. Safe to call from free.
WipeMode currentMode() noexcept;

// Whether glibc's chunk header marks `block` as having a mapping of its own
// (read only in glibcChunks mode; false where no header is known).
bool hasOwnMapping(const void* block) noexcept;

// Gives a wiped block back to the free that `how` names.
void release(WipeMode how, void* block) noexcept;

// Puts the process in `forced` mode and returns the mode it was in; where
// the mode never changes (everyBlock without glibc), does nothing and
// returns everyBlock.
WipeMode exchangeMode(WipeMode forced) noexcept;

// Runs the start-up checks again without changing the mode; false where
// there are none.
bool chunkChecksPass() noexcept;

// ---- Provided by wipe_on_free.cpp ----

// Wipes the block (unless the mode leaves it to the kernel) and gives it
// back; null is ignored.
void wipeAndFree(void* block) noexcept;

// realloc on the wiping free: a null block is malloc(size); size 0 frees the
// block and returns null; a block that shrinks or still fits stays where it
// is (its tail is wiped when it is freed); one that grows past its usable
// size moves to a new block and the old one is wiped and freed. When no new
// block can be had, returns null and the old block stays valid.
void* reallocWiping(void* block, std::size_t size) noexcept;

// Settles the mode and installs OpenSSL's allocator functions. Called once,
// by the platform's file, as early in the process as the platform allows.
void installAtLoad() noexcept;

}  // namespace kxssh::wipe
