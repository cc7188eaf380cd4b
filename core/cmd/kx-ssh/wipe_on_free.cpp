// Wiping allocators for the whole process: memory given back by the C++
// runtime, by OpenSSL and (with glibc) by any library is wiped first, so
// that no copy of a passphrase, a request or a key outlives its use in a
// freed block. Linked into the executable as an object library of its own
// (never through an archive, from which a linker takes an object only when
// something refers to it). This file is the part every platform shares; the
// C library's part is behind wipe_on_free_platform.h.
//
// Every block is given back after its whole usable size has been
// overwritten. The new operators are replaced along with the deletes so that
// each block handed to a delete is known to come from malloc, which is what
// makes its usable size readable. With glibc, free and realloc themselves are
// replaced too, which also covers libraries that call them directly
// (libssh); elsewhere the C++ runtime and OpenSSL are covered, and memory
// other libraries free themselves is not.
//
// OpenSSL accepts an allocator only before its first allocation, and
// libssh's load-time initialiser already allocates through OpenSSL (its
// Diffie-Hellman groups): each platform's file therefore calls installAtLoad
// as early as the platform allows, on Linux from the executable's
// pre-initialisation array, which runs before the initialiser of any shared
// library.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "wipe_on_free_platform.h"
#include "wipe_on_free_testing.h"

namespace kxssh::testhooks {
ReleaseWatch releaseWatch = nullptr;
}  // namespace kxssh::testhooks

#if KX_WIPE_ON_FREE

namespace kxssh::wipe {

namespace {

// memset followed by a barrier that claims to read the bytes, so the
// compiler cannot drop the stores as dead. Self-contained: free runs during
// loading too, before other libraries are ready.
void wipe(void* block, std::size_t size) noexcept {
  std::memset(block, 0, size);
  asm volatile("" : : "r"(block) : "memory");
}

}  // namespace

void wipeAndFree(void* block) noexcept {
  if (block == nullptr) return;
  const WipeMode how = currentMode();
  const std::size_t usable = usableSize(block);
  if (how != WipeMode::glibcChunks || !hasOwnMapping(block)) wipe(block, usable);
  if (const ReleaseWatch watch = testhooks::releaseWatch) watch(block, usable);
  release(how, block);
}

// A block is never grown in place: the allocator's own realloc would move it
// without wiping the old copy, so a block that outgrows its usable size is
// copied by hand and the old one goes through the wiping free.
void* reallocWiping(void* block, std::size_t size) noexcept {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wipeAndFree(block);
    return nullptr;
  }
  const std::size_t have = usableSize(block);
  if (size <= have) return block;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays valid, as realloc leaves it
  std::memcpy(moved, block, have);
  wipeAndFree(block);
  return moved;
}

namespace {

void* opensslMalloc(std::size_t size, const char*, int) { return size == 0 ? nullptr : std::malloc(size); }
void* opensslRealloc(void* block, std::size_t size, const char* file, int line) {
  return block == nullptr ? opensslMalloc(size, file, line) : reallocWiping(block, size);
}
void opensslFree(void* block, const char*, int) { wipeAndFree(block); }

}  // namespace

// Installing fails (and changes nothing) once OpenSSL has allocated: its
// blocks are then left to OpenSSL's own clearing frees, and the helper runs
// on.
void installAtLoad() noexcept {
  [[maybe_unused]] const WipeMode settled = currentMode();
  [[maybe_unused]] const int installed = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree);
}

}  // namespace kxssh::wipe

namespace {

using kxssh::wipe::wipeAndFree;

// operator new's contract: retry through the new-handler until `tryOnce`
// returns a block or there is no handler left to try.
template <typename TryOnce>
void* allocateOrThrow(TryOnce tryOnce) {
  for (;;) {
    if (void* block = tryOnce()) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  return allocateOrThrow([size] { return std::malloc(size); });
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  if (size == 0) size = 1;
  // posix_memalign takes any power of two that is a multiple of
  // sizeof(void*); smaller alignments are met by malloc's own.
  const std::size_t effective = align < sizeof(void*) ? sizeof(void*) : align;
  return allocateOrThrow([size, effective]() -> void* {
    void* block = nullptr;
    return posix_memalign(&block, effective, size) == 0 ? block : nullptr;
  });
}

// The nothrow forms: the same, with null for bad_alloc (the new-handler may
// throw anything, which also ends in null).
template <typename Allocate>
void* orNull(Allocate allocateOnce) noexcept {
  try {
    return allocateOnce();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return orNull([size] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orNull([size] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return orNull([size, alignment] { return allocateAligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return orNull([size, alignment] { return allocateAligned(size, alignment); });
}

// The size a sized delete is given is at most the usable size, which is
// wiped instead: the slack past the requested size may hold bytes too.
void operator delete(void* block) noexcept { wipeAndFree(block); }
void operator delete[](void* block) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipeAndFree(block); }

namespace kxssh {

WipeMode wipeMode() noexcept { return wipe::currentMode(); }
bool glibcChunkChecksPass() noexcept { return wipe::chunkChecksPass(); }
ScopedWipeMode::ScopedWipeMode(WipeMode forced) noexcept : saved_(wipe::exchangeMode(forced)) {}
ScopedWipeMode::~ScopedWipeMode() { wipe::exchangeMode(saved_); }

}  // namespace kxssh

#else  // KX_WIPE_ON_FREE

namespace kxssh {

WipeMode wipeMode() noexcept { return WipeMode::notBuilt; }
bool glibcChunkChecksPass() noexcept { return false; }
ScopedWipeMode::ScopedWipeMode(WipeMode) noexcept : saved_(WipeMode::notBuilt) {}
ScopedWipeMode::~ScopedWipeMode() = default;

}  // namespace kxssh

#endif  // KX_WIPE_ON_FREE
