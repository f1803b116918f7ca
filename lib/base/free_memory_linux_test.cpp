// The allocator keeps large blocks apart after a large one was freed, so that they go back to
// the system when they are freed in turn.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/base/free_memory.h"

namespace z7::base {
namespace {

size_t MappedApartBytes() { return mallinfo2().hblkhd; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCLibraryAllocator = false;  // the sanitizer's allocator stands in its place
#else
constexpr bool kCLibraryAllocator = true;
#endif

TEST(FreeMemory, AfterALargeBlockIsFreedTheNextLargeBlocksAreStillMappedApart) {
  if (!kCLibraryAllocator) GTEST_SKIP() << "the sanitizer's allocator has limits of its own";
  KeepLargeAllocationsApart();
  // By default, freeing this block would raise the limit past the blocks below.
  void* message = std::malloc(8 << 20);
  ASSERT_NE(message, nullptr);
  std::memset(message, 1, 8 << 20);
  std::free(message);

  const size_t before = MappedApartBytes();
  void* block = std::malloc(kLargeAllocationBytes * 4);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(MappedApartBytes() - before, kLargeAllocationBytes * 4);
  std::free(block);
  EXPECT_LE(MappedApartBytes(), before) << "a block mapped apart goes back when freed";
}

}  // namespace
}  // namespace z7::base
