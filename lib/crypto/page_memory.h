// Whole pages of memory for secrets: allocated outside the heap, lockable into physical
// memory, switchable between read-write and read-only, and kept out of core dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/error.h"

namespace z7::crypto {

// The system page size, taken once.
size_t PageSize();

enum class PageAccess { kReadWrite, kReadOnly };

// One page-aligned region, read-write when made. Plain data: the pool owns its lifetime.
struct PageRegion {
  std::uint8_t* data = nullptr;
  size_t size = 0;
};

base::Result<PageRegion> AllocatePages(size_t size);
void FreePages(PageRegion region);
base::Result<void> ProtectPages(PageRegion region, PageAccess access);
base::Result<void> LockPages(PageRegion region);
base::Result<void> UnlockPages(PageRegion region);

}  // namespace z7::crypto
