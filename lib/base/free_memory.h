// Giving freed heap memory back to the system. The C library keeps what a burst of work freed
// (a large message, its parse, its records) in its arenas for reuse, and a daemon that handles
// such a burst once a day would hold it all day.
#pragma once

#include <functional>

namespace z7::base {

// Returns the free pages of every heap arena to the system.
void ReleaseFreedMemory();

using MemoryRelease = std::function<void()>;

}  // namespace z7::base
