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
// OpenSSL accepts an allocator only before its first allocation, and
// libssh's load-time initialiser already allocates through OpenSSL (its
// Diffie-Hellman groups): the functions are therefore installed from the
// executable's pre-initialisation array, which runs before the initialiser
// of any shared library.
//
// Under a sanitizer that brings allocators of its own (address, thread,
// memory), none of this is compiled.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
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

namespace {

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

// glibc keeps a block's size word right before it; bit 1 of that word marks
// a block with a mapping of its own (large ones, such as the request
// buffer), which free hands back to the kernel whole. Its pages then leave
// the process and are never seen again, so wiping them would only fault in
// the pages that were never touched.
bool returnedToKernel([[maybe_unused]] void* block) noexcept {
#if defined(__GLIBC__)
  std::size_t sizeWord = 0;
  std::memcpy(&sizeWord, static_cast<const char*>(block) - sizeof sizeWord, sizeof sizeWord);
  return (sizeWord & 2) != 0;
#else
  return false;
#endif
}

void wipeBlock(void* block) noexcept {
  if (!returnedToKernel(block)) wipe(block, usableSize(block));
}

}  // namespace

#if defined(__GLIBC__)
// glibc lets an executable interpose free and realloc for every library in
// the process; its own implementations stay reachable under these names.
extern "C" void __libc_free(void* block) noexcept;

namespace {
void release(void* block) noexcept { __libc_free(block); }
}  // namespace

// libssh, and glibc itself, allocate with malloc and give back with free:
// wiping in free covers them as well (libssh frees the decrypted private
// section of an OpenSSH key unwiped, for instance).
extern "C" void free(void* block) noexcept {
  if (block == nullptr) return;
  wipeBlock(block);
  release(block);
}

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
#else
namespace {
void release(void* block) noexcept { std::free(block); }
}  // namespace
#endif

namespace {

void wipeAndFree(void* block) noexcept {
  if (block == nullptr) return;
  wipeBlock(block);
  release(block);
}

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
// argc, argv and envp, which are not needed).
void installAtLoad(int, char**, char**) { installOpenSslAllocator(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kInstallAtLoad)(int, char**, char**) = installAtLoad;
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
