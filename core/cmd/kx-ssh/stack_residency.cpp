// Stack depth from page residency (mincore). The macOS branch cannot be
// built on these Linux machines and is untested.
#include "stack_residency.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kxssh {

std::size_t writtenStackDepth(const unsigned char* top, std::size_t limit) noexcept {
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || limit > maxStackProbeBytes) return limit;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto high = reinterpret_cast<std::uintptr_t>(top);
  const std::uintptr_t low = (high - limit) & ~(page - 1);
  // One entry per page, for pages of 4 KiB or more, plus the partial pages
  // at either end.
  std::array<unsigned char, maxStackProbeBytes / 4096 + 2> resident{};
  const std::size_t pages = (high - low + page - 1) / page;
  if (pages > resident.size()) return limit;
#if defined(__APPLE__)
  // macOS: one char per page, MINCORE_INCORE (bit 0) set when the page is
  // in memory; the other bits (referenced, modified, ...) are not looked at.
  char* const residency = reinterpret_cast<char*>(resident.data());
#else
  // Linux: one byte per page, bit 0 set when the page is in memory.
  unsigned char* const residency = resident.data();
#endif
  if (mincore(reinterpret_cast<void*>(low), high - low, residency) != 0) return limit;
  for (std::size_t i = 0; i < pages; ++i) {
    if (resident[i] & 1) return std::min(limit, high - (low + i * page));
  }
  return limit;
}

}  // namespace kxssh
