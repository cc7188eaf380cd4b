// A malloc other than glibc's, for tests that preload it (LD_PRELOAD) into
// the helper: a bump allocator over one reserved mapping that never reuses a
// block. Its free counts the blocks it is given and those that still hold a
// non-zero byte, and a destructor writes both counts ("frees N unwiped M")
// to the file named by KXTEST_FOREIGN_MALLOC_REPORT. Thread-safe: the bump
// pointer and the counts are atomics. Uses no C++ library.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t arenaBytes = std::size_t{1} << 30;  // reserved, touched only where used
constexpr std::size_t headerBytes = 16;                    // the block's size, before it

std::atomic<char*> arena{nullptr};
std::atomic<std::size_t> used{0};
std::atomic<unsigned long> frees{0};
std::atomic<unsigned long> unwiped{0};

char* arenaBase() {
  char* base = arena.load();
  if (base != nullptr) return base;
  void* const mapped = mmap(nullptr, arenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                            -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* expected = nullptr;
  if (!arena.compare_exchange_strong(expected, static_cast<char*>(mapped))) {
    munmap(mapped, arenaBytes);
    return expected;
  }
  return static_cast<char*>(mapped);
}

// A block of `size` bytes at a multiple of `alignment` (a power of two, at
// least 16), its size stored in the 16 bytes before it.
void* allocate(std::size_t size, std::size_t alignment) {
  char* const base = arenaBase();
  if (base == nullptr || size > arenaBytes) return nullptr;
  const std::size_t room = headerBytes + alignment + size;
  const std::size_t start = used.fetch_add(room);
  if (start + room > arenaBytes) {
    errno = ENOMEM;
    return nullptr;
  }
  auto at = reinterpret_cast<std::uintptr_t>(base + start + headerBytes);
  at = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  char* const block = reinterpret_cast<char*>(at);
  std::memcpy(block - headerBytes, &size, sizeof size);
  return block;
}

std::size_t sizeOf(const void* block) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<const char*>(block) - headerBytes, sizeof size);
  return size;
}

void appendNumber(char*& out, unsigned long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *out++ = digits[--count];
}

[[gnu::destructor]] void report() {
  const char* const path = getenv("KXTEST_FOREIGN_MALLOC_REPORT");
  if (path == nullptr) return;
  char line[96];
  char* out = line;
  std::memcpy(out, "frees ", 6);
  out += 6;
  appendNumber(out, frees.load());
  std::memcpy(out, " unwiped ", 9);
  out += 9;
  appendNumber(out, unwiped.load());
  *out++ = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<std::size_t>(out - line));
  close(fd);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return allocate(size, 16); }

void* calloc(std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocate(bytes, 16);  // the mapping's pages start as zeros and no block is reused
}

void free(void* block) {
  if (block == nullptr) return;
  frees.fetch_add(1);
  const auto* bytes = static_cast<const unsigned char*>(block);
  const std::size_t size = sizeOf(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      unwiped.fetch_add(1);
      break;
    }
  }
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size, 16);
  void* const moved = allocate(size, 16);
  if (moved == nullptr) return nullptr;
  const std::size_t have = sizeOf(block);
  std::memcpy(moved, block, have < size ? have : size);
  free(block);
  return moved;
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* const block = allocate(size, alignment < 16 ? 16 : alignment);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return allocate(size, alignment < 16 ? 16 : alignment);
}

void* memalign(std::size_t alignment, std::size_t size) { return allocate(size, alignment < 16 ? 16 : alignment); }

void* valloc(std::size_t size) { return allocate(size, 4096); }

void* pvalloc(std::size_t size) { return allocate((size + 4095) & ~std::size_t{4095}, 4096); }

std::size_t malloc_usable_size(void* block) { return block == nullptr ? 0 : sizeOf(block); }

}  // extern "C"
