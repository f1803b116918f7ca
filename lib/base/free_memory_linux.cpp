#include "lib/base/free_memory.h"

#include <malloc.h>

namespace z7::base {

// malloc_trim gives back the top of each arena and, inside them, every free page.
void ReleaseFreedMemory() { malloc_trim(0); }

// Setting either limit turns off the library's raising of both.
void KeepLargeAllocationsApart() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeAllocationBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeAllocationBytes));
}

}  // namespace z7::base
