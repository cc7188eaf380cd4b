// How deep a thread's stack has been written below a point, read from the
// residency of its pages. Platform code: Linux and macOS branches side by
// side; the macOS branch cannot be built on these Linux machines.
#pragma once

#include <cstddef>

namespace kxssh {

// The deepest `writtenStackDepth` looks: the residency of that many bytes of
// pages is read into a buffer on the caller's stack.
inline constexpr std::size_t maxStackProbeBytes = 64 * 1024;

// How far below `top`, up to `limit` bytes (at most maxStackProbeBytes),
// the stack has ever been written: down to the lowest page in that range
// that is in memory. A stack page no call ever reached is not in memory
// until it is first touched, and then reads as zeros. (A page the kernel has
// moved to swap reads as not in memory too.) When residency cannot be read,
// or `limit` is larger than maxStackProbeBytes, returns `limit`.
std::size_t writtenStackDepth(const unsigned char* top, std::size_t limit) noexcept;

}  // namespace kxssh
