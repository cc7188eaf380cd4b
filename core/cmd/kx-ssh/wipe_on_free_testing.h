// Test seams of the wiping allocators (wipe_on_free.cpp): only tests include
// this header.
#pragma once

#include <cstddef>

namespace kxssh {

// How freed blocks are treated.
enum class WipeMode {
  notBuilt,     // a sanitizer build: the allocators are not compiled
  unchecked,    // before the start-up checks
  checking,     // while they run: blocks freed meanwhile are wiped and kept
  glibcChunks,  // glibc's own malloc with the chunk header as assumed: a block
                 // with a mapping of its own is not wiped, every block goes
                 // back through glibc's own free
  everyBlock,   // anything else: every block wiped whole, then given back
                 // through the free the loader resolves after the executable's
};

// The mode the process runs in (settled at start-up).
WipeMode wipeMode() noexcept;

// Runs the start-up checks again (glibc's own malloc, the chunk header on a
// small and a large block), without changing the mode.
bool glibcChunkChecksPass() noexcept;

using ReleaseWatch = void (*)(const void* block, std::size_t usableBytes);

namespace testhooks {

// Called for every block given back, after its wipe and before its release,
// while it is still readable, with its usable size. Set only while no other
// thread allocates or frees. Null (the default): nothing is called.
extern ReleaseWatch releaseWatch;

}  // namespace testhooks

// Puts the process in `forced` mode for one scope. everyBlock is valid for
// glibc's blocks too, which is what lets a test run the fallback.
class [[nodiscard]] ScopedWipeMode {
 public:
  explicit ScopedWipeMode(WipeMode forced) noexcept;
  ~ScopedWipeMode();
  ScopedWipeMode(const ScopedWipeMode&) = delete;
  ScopedWipeMode& operator=(const ScopedWipeMode&) = delete;

 private:
  [[maybe_unused]] WipeMode saved_;  // read back only where the mode can change
};

}  // namespace kxssh
