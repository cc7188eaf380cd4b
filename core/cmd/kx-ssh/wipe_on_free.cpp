// Wiping allocators for the whole process: memory given back by the C++
// runtime, by OpenSSL and (with glibc) by any library is wiped first, so
// that no copy of a passphrase, a request or a key outlives its use in a
// freed block. Linked into the executable as an object of its own (never
// through an archive, from which a linker takes an object only when
// something refers to it).
//
// Every block is given back after its whole usable size has been
// overwritten. The new operators are replaced along with the deletes so that
// each block handed to a delete is known to come from malloc, which is what
// makes its usable size readable. With glibc, free and realloc themselves are
// replaced too, which also covers libraries that call them directly
// (libssh); elsewhere the C++ runtime and OpenSSL are covered, and memory
// other libraries free themselves is not.
//
// With glibc two facts about its malloc save work, and both are checked once
// at start-up rather than assumed: that the malloc every caller reaches is
// glibc's own (not one preloaded or linked in ahead of it), and that its
// chunk header marks a block with a mapping of its own. When both hold, such
// blocks are not wiped and every block goes back through glibc's own free.
// When either fails, every block is wiped whole and given back through the
// free the loader resolves after this executable's, which belongs to the
// same allocator as the malloc every caller reaches.
//
// OpenSSL accepts an allocator only before its first allocation, and
// libssh's load-time initialiser already allocates through OpenSSL (its
// Diffie-Hellman groups): the functions are therefore installed from the
// executable's pre-initialisation array, which runs before the initialiser
// of any shared library.
//
// Under a sanitizer that brings allocators of its own (address, thread,
// memory), none of this is compiled.
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wipe_on_free_testing.h"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif
#if defined(__GLIBC__)
#include <dlfcn.h>
#include <gnu/libc-version.h>
#endif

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

#if KX_WIPE_ON_FREE

#if defined(__GLIBC__)
// glibc's own allocator, under the names it keeps for it whatever else
// provides malloc and free.
extern "C" void* __libc_malloc(std::size_t size) noexcept;
extern "C" void __libc_free(void* block) noexcept;
#endif

namespace kxssh {
ReleaseWatch releaseWatchForTesting = nullptr;
}  // namespace kxssh

namespace {

using kxssh::WipeMode;

std::size_t usableSize(void* block) noexcept {
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

// memset followed by a barrier that claims to read the bytes, so the
// compiler cannot drop the stores as dead. Self-contained: free runs during
// loading too, before other libraries are ready.
void wipe(void* block, std::size_t size) noexcept {
  std::memset(block, 0, size);
  asm volatile("" : : "r"(block) : "memory");
}

#if defined(__GLIBC__)

// Settled once, by the first free or at the latest from the
// pre-initialisation array, while the process has one thread; read without
// a lock afterwards. Constant-initialised, so valid before any constructor.
std::atomic<WipeMode> mode{WipeMode::unchecked};

// The free the loader resolves after this executable's own: the one that
// pairs with the malloc every caller reaches. Null when it cannot be found;
// blocks are then wiped and kept.
using FreeFunction = void (*)(void*);
std::atomic<FreeFunction> loaderFree{nullptr};

// glibc keeps a block's size word right before it; bit 1 of that word marks
// a block with a mapping of its own (large ones, such as the request
// buffer), which free hands back to the kernel whole. Its pages then leave
// the process and are never seen again, so wiping them would only fault in
// the pages that were never touched. Only meaningful for glibc's blocks.
bool hasOwnMapping(const void* block) noexcept {
  std::size_t sizeWord = 0;
  std::memcpy(&sizeWord, static_cast<const char*>(block) - sizeof sizeWord, sizeof sizeWord);
  return (sizeWord & 2) != 0;
}

// The malloc every caller reaches is glibc's: the one the loader resolves
// first is __libc_malloc, and __libc_malloc lies in the object that defines
// gnu_get_libc_version (an allocator preloaded ahead of glibc may define
// __libc_malloc too, never glibc's version query). Neither dlsym on success
// nor dladdr allocates.
bool mallocIsGlibcs() noexcept {
  Dl_info mallocObject{};
  Dl_info libcObject{};
  const auto libcMalloc = reinterpret_cast<void*>(&__libc_malloc);
  return dlsym(RTLD_DEFAULT, "malloc") == libcMalloc && dladdr(libcMalloc, &mallocObject) != 0 &&
         dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libcObject) != 0 &&
         mallocObject.dli_fbase == libcObject.dli_fbase;
}

// A small block has no mapping of its own, and one above every threshold
// glibc may choose or be set to (4 Mi words, 32 MiB on 64-bit systems) has:
// the header reads as assumed. The large block only maps untouched pages
// (its header's page aside), and being larger than that bound its free
// leaves malloc's dynamic threshold where it was.
constexpr std::size_t smallProbeBytes = 64;
constexpr std::size_t largeProbeBytes = 4 * 1024 * 1024 * sizeof(long) + 1;

bool chunkHeadersAsAssumed() noexcept {
  void* const small = __libc_malloc(smallProbeBytes);
  void* const large = __libc_malloc(largeProbeBytes);
  const bool asAssumed = small != nullptr && large != nullptr && !hasOwnMapping(small) && hasOwnMapping(large);
  __libc_free(small);
  __libc_free(large);
  return asAssumed;
}

bool glibcChecksPass() noexcept {
#if defined(KX_WIPE_EVERY_BLOCK)
  return false;  // a build that shows the fallback at work
#else
  return mallocIsGlibcs() && chunkHeadersAsAssumed();
#endif
}

// Blocks freed while the checks run (by the loader, should dlsym free
// anything) are wiped and kept: which free pairs with them is not known yet.
void settleMode() noexcept {
  WipeMode expected = WipeMode::unchecked;
  if (!mode.compare_exchange_strong(expected, WipeMode::checking, std::memory_order_acq_rel)) return;
  loaderFree.store(reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "free")), std::memory_order_relaxed);
  mode.store(glibcChecksPass() ? WipeMode::glibcChunks : WipeMode::everyBlock, std::memory_order_release);
}

WipeMode currentMode() noexcept {
  const WipeMode now = mode.load(std::memory_order_acquire);
  if (now != WipeMode::unchecked) return now;
  settleMode();
  return mode.load(std::memory_order_acquire);
}

void release(WipeMode how, void* block) noexcept {
  if (how == WipeMode::glibcChunks) {
    __libc_free(block);
  } else if (how == WipeMode::everyBlock) {
    if (const FreeFunction next = loaderFree.load(std::memory_order_relaxed)) next(block);
  }
}

#else

// Without glibc nothing about the allocator's headers is known: every block
// is wiped whole and given back through free.
WipeMode currentMode() noexcept { return WipeMode::everyBlock; }
void release(WipeMode, void* block) noexcept { std::free(block); }
bool hasOwnMapping(const void*) noexcept { return false; }

#endif

void wipeAndFree(void* block) noexcept {
  if (block == nullptr) return;
  const WipeMode how = currentMode();
  const std::size_t usable = usableSize(block);
  if (how != WipeMode::glibcChunks || !hasOwnMapping(block)) wipe(block, usable);
  if (const kxssh::ReleaseWatch watch = kxssh::releaseWatchForTesting) watch(block, usable);
  release(how, block);
}

}  // namespace

#if defined(__GLIBC__)
// glibc lets an executable interpose free and realloc for every library in
// the process; its own implementations stay reachable under these names.
//
// libssh, and glibc itself, allocate with malloc and give back with free:
// wiping in free covers them as well (libssh frees the decrypted private
// section of an OpenSSH key unwiped, for instance).
extern "C" void free(void* block) noexcept { wipeAndFree(block); }

// A block that moves is copied and the old one wiped; one that shrinks or
// fits stays where it is, its tail wiped when the block is freed.
extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t have = usableSize(block);
  if (size <= have) return block;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays valid
  std::memcpy(moved, block, have);
  free(block);
  return moved;
}

extern "C" void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}
#endif

namespace {

// operator new's contract: retry through the new-handler until it gives up.
void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  if (size == 0) size = 1;
  for (;;) {
    void* block = nullptr;
    // posix_memalign takes any power of two that is a multiple of
    // sizeof(void*); smaller alignments are met by malloc's own.
    if (posix_memalign(&block, align < sizeof(void*) ? sizeof(void*) : align, size) == 0) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* opensslMalloc(std::size_t size, const char*, int) { return size == 0 ? nullptr : std::malloc(size); }

// A block that moves is copied and the old one wiped; one that shrinks
// stays where it is, its tail wiped when the block is freed.
void* opensslRealloc(void* block, std::size_t size, const char*, int) {
  if (block == nullptr) return size == 0 ? nullptr : std::malloc(size);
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

void opensslFree(void* block, const char*, int) { wipeAndFree(block); }

// Fails (and changes nothing) once OpenSSL has allocated: its blocks are
// then left to OpenSSL's own clearing frees, and the helper runs on.
void installOpenSslAllocator() noexcept {
  [[maybe_unused]] const int installed = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree);
}

#if defined(__linux__)
// Runs before every shared library's initialiser (glibc and musl pass
// argc, argv and envp, which are not needed), while the process has one
// thread: the allocator checks are settled here at the latest.
void installAtLoad(int, char**, char**) {
  [[maybe_unused]] const WipeMode settled = currentMode();
  installOpenSslAllocator();
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const installAtLoadEntry)(int, char**, char**) = installAtLoad;
#else
// Elsewhere the executable's own initialisers run after those of the
// libraries it loads: this succeeds only if none of them allocated through
// OpenSSL yet (libssh's does).
[[gnu::constructor]] void installAtStart() { installOpenSslAllocator(); }
#endif

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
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

#endif  // KX_WIPE_ON_FREE

namespace kxssh {

#if KX_WIPE_ON_FREE
WipeMode wipeMode() noexcept { return currentMode(); }
#if defined(__GLIBC__)
bool glibcChunkChecksPass() noexcept { return mallocIsGlibcs() && chunkHeadersAsAssumed(); }
ScopedWipeMode::ScopedWipeMode(WipeMode forced) noexcept : saved_(mode.exchange(forced)) {}
ScopedWipeMode::~ScopedWipeMode() { mode.store(saved_); }
#else
bool glibcChunkChecksPass() noexcept { return false; }
ScopedWipeMode::ScopedWipeMode(WipeMode) noexcept : saved_(WipeMode::everyBlock) {}
ScopedWipeMode::~ScopedWipeMode() = default;
#endif
#else
WipeMode wipeMode() noexcept { return WipeMode::notBuilt; }
bool glibcChunkChecksPass() noexcept { return false; }
ScopedWipeMode::ScopedWipeMode(WipeMode) noexcept : saved_(WipeMode::notBuilt) {}
ScopedWipeMode::~ScopedWipeMode() = default;
ReleaseWatch releaseWatchForTesting = nullptr;
#endif

}  // namespace kxssh
