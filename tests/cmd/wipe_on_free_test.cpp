// The wiping allocators of the executable (wipe_on_free.cpp), linked into
// this test program: the start-up checks settle on glibc's chunk header here,
// and in both modes every block given back through free, operator delete and
// OpenSSL's free is wiped whole before it is released, except, with glibc's
// header, a block with a mapping of its own. And the real kx-ssh under a
// preloaded malloc other than glibc's: it falls back, and every block that
// reaches that allocator's free has been wiped.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kx-ssh/wipe_on_free_testing.h"
#include "sshexec/codec/base64.h"
#include "support/posix.h"
#include "support/scoped_hook.h"
#include "support/scratch_dir.h"

namespace {

using kxssh::WipeMode;

// Above every mmap threshold glibc's malloc may choose (32 MiB): mapped on
// its own under glibc.
constexpr std::size_t largeBytes = 33u << 20;
constexpr std::size_t smallBytes = 200;
constexpr unsigned char fillByte = 0xa5;

// What the watch saw of the one block a case gives back. The watch runs
// inside free, so it only compares and counts.
const void* watched = nullptr;
int timesSeen = 0;
std::size_t usableSeen = 0;
bool allZeroSeen = false;

void watchRelease(const void* block, std::size_t usableBytes) {
  if (block != watched) return;
  ++timesSeen;
  usableSeen = usableBytes;
  const auto* bytes = static_cast<const unsigned char*>(block);
  allZeroSeen = true;
  for (std::size_t i = 0; i < usableBytes; ++i) {
    if (bytes[i] != 0) {
      allZeroSeen = false;
      break;
    }
  }
}

// The allocation functions, called through pointers the compiler cannot see
// through: it knows what malloc, realloc, free and the global operators do,
// and would otherwise drop the fill of a block about to be freed as a dead
// store, or keep the watch's counts in registers across the call.
void* (*volatile callMalloc)(std::size_t) = std::malloc;
void* (*volatile callRealloc)(void*, std::size_t) = std::realloc;
void (*volatile callFree)(void*) = std::free;
void* (*volatile callNew)(std::size_t) = ::operator new;
void (*volatile callDelete)(void*) noexcept = ::operator delete;
void* (*volatile callMemset)(void*, int, std::size_t) = std::memset;

enum class Via { cFree, operatorDelete, openSsl };

void* allocate(Via via, std::size_t bytes) {
  switch (via) {
    case Via::cFree:
      return callMalloc(bytes);
    case Via::operatorDelete:
      return callNew(bytes);
    case Via::openSsl:
      return OPENSSL_malloc(bytes);
  }
  return nullptr;
}

void giveBack(Via via, void* block) {
  switch (via) {
    case Via::cFree:
      callFree(block);
      return;
    case Via::operatorDelete:
      callDelete(block);
      return;
    case Via::openSsl:
      OPENSSL_free(block);
      return;
  }
}

bool wipingBuilt() { return kxssh::wipeMode() != WipeMode::notBuilt; }

TEST(WipeOnFreeTest, StartUpChecksSettleOnGlibcChunks) {
  if (!wipingBuilt()) GTEST_SKIP() << "a sanitizer build keeps the sanitizer's allocator";
#if defined(__GLIBC__)
  EXPECT_EQ(kxssh::wipeMode(), WipeMode::glibcChunks);
  EXPECT_TRUE(kxssh::glibcChunkChecksPass());
#else
  EXPECT_EQ(kxssh::wipeMode(), WipeMode::everyBlock);
  EXPECT_FALSE(kxssh::glibcChunkChecksPass());
#endif
}

TEST(WipeOnFreeTest, BlocksAreWipedBeforeRelease) {
  if (!wipingBuilt()) GTEST_SKIP() << "a sanitizer build keeps the sanitizer's allocator";
  struct Case {
    const char* name;
    WipeMode mode;      // the mode forced for the case
    Via via;            // how the block is allocated and given back
    std::size_t bytes;  // its requested size
    bool wiped;         // every usable byte is zero when it is released
  };
  const Case cases[] = {
      {"glibc chunks, small, free", WipeMode::glibcChunks, Via::cFree, smallBytes, true},
      {"glibc chunks, small, delete", WipeMode::glibcChunks, Via::operatorDelete, smallBytes, true},
      {"glibc chunks, small, OpenSSL", WipeMode::glibcChunks, Via::openSsl, smallBytes, true},
      {"glibc chunks, large (own mapping), free", WipeMode::glibcChunks, Via::cFree, largeBytes, false},
      {"glibc chunks, large (own mapping), delete", WipeMode::glibcChunks, Via::operatorDelete, largeBytes, false},
      {"every block, small, free", WipeMode::everyBlock, Via::cFree, smallBytes, true},
      {"every block, small, delete", WipeMode::everyBlock, Via::operatorDelete, smallBytes, true},
      {"every block, small, OpenSSL", WipeMode::everyBlock, Via::openSsl, smallBytes, true},
      {"every block, large, free", WipeMode::everyBlock, Via::cFree, largeBytes, true},
      {"every block, large, delete", WipeMode::everyBlock, Via::operatorDelete, largeBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(__GLIBC__)
    if (c.mode == WipeMode::glibcChunks) continue;
#endif
    const kxssh::ScopedWipeMode forced(c.mode);
    void* const block = allocate(c.via, c.bytes);
    ASSERT_NE(block, nullptr);
    callMemset(block, fillByte, c.bytes);
    timesSeen = 0;
    watched = block;
    {
      const kxtest::ScopedHook<kxssh::ReleaseWatch> watch(kxssh::testhooks::releaseWatch, watchRelease);
      giveBack(c.via, block);
    }
    watched = nullptr;
    EXPECT_EQ(timesSeen, 1);
    EXPECT_GE(usableSeen, c.bytes);
    EXPECT_EQ(allZeroSeen, c.wiped);
  }
}

// A block that realloc moves is wiped before it is given back; one that
// still fits stays where it is.
TEST(WipeOnFreeTest, ReallocWipesTheBlockItLeaves) {
  if (!wipingBuilt()) GTEST_SKIP() << "a sanitizer build keeps the sanitizer's allocator";
#if !defined(__GLIBC__)
  GTEST_SKIP() << "realloc is replaced with glibc only";
#endif
  for (const WipeMode mode : {WipeMode::glibcChunks, WipeMode::everyBlock}) {
    SCOPED_TRACE(mode == WipeMode::glibcChunks ? "glibc chunks" : "every block");
    const kxssh::ScopedWipeMode forced(mode);
    void* const block = callMalloc(smallBytes);
    ASSERT_NE(block, nullptr);
    callMemset(block, fillByte, smallBytes);
    EXPECT_EQ(callRealloc(block, 1), block);
    timesSeen = 0;
    watched = block;
    void* moved = nullptr;
    {
      const kxtest::ScopedHook<kxssh::ReleaseWatch> watch(kxssh::testhooks::releaseWatch, watchRelease);
      moved = callRealloc(block, 64 * smallBytes);
    }
    watched = nullptr;
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, block);
    EXPECT_EQ(timesSeen, 1);
    EXPECT_TRUE(allZeroSeen);
    EXPECT_EQ(static_cast<unsigned char*>(moved)[smallBytes - 1], fillByte);  // the contents moved along
    callFree(moved);
  }
}

// Under another allocator the start-up checks fail, and kx-ssh still does
// its work, every block it frees wiped and handed to that allocator's free
// (glibc's free, given such a block, would end the process).
TEST(WipeOnFreeTest, HelperUnderAnotherMallocWipesEveryBlock) {
  if (!wipingBuilt()) GTEST_SKIP() << "a sanitizer build keeps the sanitizer's allocator";
#if !defined(__GLIBC__) || !defined(KX_FOREIGN_MALLOC)
  GTEST_SKIP() << "needs glibc's loader and the preloaded allocator";
#else
  kxtest::ScratchDir dir;
  const std::string report = dir / "report";
  const std::string key = kxtest::readFile(std::string(KX_TEST_DATA_DIR) + "/keys/openssh-ed25519-enc-aes128-ctr.key");
  const std::string request = R"({"op":"normalize_key","passphrase":"correct horse battery","privateKeyB64":")" +
                              sshexec::base64Encode(key) + "\"}";
  const kxtest::RunResult run = kxtest::runWithInput(
      {KX_BINARY}, request, {"LD_PRELOAD=" KX_FOREIGN_MALLOC, "KXTEST_FOREIGN_MALLOC_REPORT=" + report});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.captured.find("\"normalizedKeyB64\":\""), std::string::npos) << run.captured;
  EXPECT_EQ(run.captured.find("\"error\""), std::string::npos) << run.captured;
  const std::string counts = kxtest::readFile(report);
  unsigned long frees = 0;
  unsigned long unwiped = 1;
  ASSERT_EQ(std::sscanf(counts.c_str(), "frees %lu unwiped %lu", &frees, &unwiped), 2) << counts;
  EXPECT_GT(frees, 0u) << counts;
  EXPECT_EQ(unwiped, 0u) << counts;
#endif
}

}  // namespace
