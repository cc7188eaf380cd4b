// The wiping allocators' part for glibc: the start-up checks that choose the
// mode, the release of a wiped block, and free and realloc replaced for every
// library in the process.
//
// Two facts about glibc's malloc save work, and both are checked once at
// start-up rather than assumed: that the malloc every caller reaches is
// glibc's own (not one preloaded or linked in ahead of it), and that its
// chunk header marks a block with a mapping of its own. When both hold, such
// blocks are not wiped and every block goes back through glibc's own free.
// When either fails, every block is wiped whole and given back through the
// free the loader resolves after this executable's, which belongs to the
// same allocator as the malloc every caller reaches.
#include "wipe_on_free_platform.h"

#if KX_WIPE_ON_FREE && defined(__GLIBC__)

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// glibc's own allocator, under the names it keeps for it whatever else
// provides malloc and free.
extern "C" void* __libc_malloc(std::size_t size) noexcept;
extern "C" void __libc_free(void* block) noexcept;

namespace kxssh::wipe {

namespace {

// Settled once, by the first free or at the latest from the
// pre-initialisation array, while the process has one thread; read without
// a lock afterwards. Constant-initialised, so valid before any constructor.
std::atomic<WipeMode> mode{WipeMode::unchecked};

// The free the loader resolves after this executable's own: the one that
// pairs with the malloc every caller reaches. Null when it cannot be found;
// blocks are then wiped and kept.
using FreeFunction = void (*)(void*);
std::atomic<FreeFunction> loaderFree{nullptr};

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
  return chunkChecksPass();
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

}  // namespace

std::size_t usableSize(void* block) noexcept { return malloc_usable_size(block); }

WipeMode currentMode() noexcept {
  const WipeMode now = mode.load(std::memory_order_acquire);
  if (now != WipeMode::unchecked) return now;
  settleMode();
  return mode.load(std::memory_order_acquire);
}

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

void release(WipeMode how, void* block) noexcept {
  if (how == WipeMode::glibcChunks) {
    __libc_free(block);
  } else if (how == WipeMode::everyBlock) {
    if (const FreeFunction next = loaderFree.load(std::memory_order_relaxed)) next(block);
  }
}

WipeMode exchangeMode(WipeMode forced) noexcept { return mode.exchange(forced); }

bool chunkChecksPass() noexcept { return mallocIsGlibcs() && chunkHeadersAsAssumed(); }

namespace {

// Runs before every shared library's initialiser (glibc passes argc, argv
// and envp, which are not needed), while the process has one thread: the
// allocator checks are settled here at the latest.
void installFromPreinit(int, char**, char**) { installAtLoad(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const installEntry)(int, char**, char**) = installFromPreinit;

}  // namespace

}  // namespace kxssh::wipe

// glibc lets an executable interpose free and realloc for every library in
// the process; its own implementations stay reachable under these names.
//
// libssh, and glibc itself, allocate with malloc and give back with free:
// wiping in free covers them as well (libssh frees the decrypted private
// section of an OpenSSH key unwiped, for instance).
extern "C" void free(void* block) noexcept { kxssh::wipe::wipeAndFree(block); }

extern "C" void* realloc(void* block, std::size_t size) noexcept { return kxssh::wipe::reallocWiping(block, size); }

extern "C" void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

#endif  // KX_WIPE_ON_FREE && __GLIBC__
