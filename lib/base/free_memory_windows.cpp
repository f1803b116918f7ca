#include <malloc.h>

#include "lib/base/free_memory.h"

namespace z7::base {

// _heapmin gives the C library heap's unused pages back to the system.
void ReleaseFreedMemory() { _heapmin(); }

}  // namespace z7::base
