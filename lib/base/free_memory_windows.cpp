#include <malloc.h>

#include "lib/base/free_memory.h"

namespace z7::base {

// _heapmin gives the C library heap's unused pages back to the system.
void ReleaseFreedMemory() { _heapmin(); }

// The Windows heap gives large blocks back on its own.
void KeepLargeAllocationsApart() {}

}  // namespace z7::base
