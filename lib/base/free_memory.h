// Giving freed heap memory back to the system. The C library keeps what a burst of work freed
// (a large message, its parse, its records) in its arenas for reuse, and a daemon that handles
// such a burst once a day would hold it all day.
#pragma once

#include <cstddef>
#include <functional>

namespace z7::base {

// Returns the free pages of every heap arena to the system.
void ReleaseFreedMemory();

// Blocks this large or larger are mapped on their own and go back to the system when freed,
// and an arena gives back its free top beyond this size.
inline constexpr size_t kLargeAllocationBytes = 256 * 1024;

// Makes the allocator keep to kLargeAllocationBytes for the whole process. By default the C
// library raises both limits each time a large block is freed (up to 32 and 64 MiB), so that
// after one large message every thread's arena may keep many megabytes at its top, which
// ReleaseFreedMemory does not reach.
void KeepLargeAllocationsApart();

using MemoryRelease = std::function<void()>;

}  // namespace z7::base
