#include "lib/base/free_memory.h"

#include <malloc.h>

namespace z7::base {

// malloc_trim gives back the top of each arena and, inside them, every free page.
void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace z7::base
