// Secret pages on Linux: anonymous mmap, mlock/munlock, mprotect, and MADV_DONTDUMP so that a
// core dump of the agent never carries a key.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "lib/crypto/log.h"
#include "lib/crypto/page_memory.h"

namespace z7::crypto {

// The static is set on the first call, so sysconf runs once.
size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Anonymous mappings start out filled with zeros, which lets the pool hand out a fresh page
// without wiping it. A size of 0 makes mmap fail and is returned as an error.
base::Result<PageRegion> AllocatePages(size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    // Saved first, because logging may make calls that change errno.
    const int err = errno;
    Log().Error("allocate memory failed ({})", err);
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("mmap {} bytes", size)));
  }
  ::madvise(data, size, MADV_DONTDUMP);  // best effort: older kernels lack it
  return PageRegion{static_cast<std::uint8_t*>(data), size};
}

void FreePages(PageRegion region) {
  if (::munmap(region.data, region.size) != 0) {
    Log().Error("release memory failed ({}, {:#X})", errno, reinterpret_cast<std::uintptr_t>(region.data));
  }
}

// mprotect works on whole pages, so everything that shares the page changes with it. With
// PROT_READ the bytes stay readable and a write raises SIGSEGV.
base::Result<void> ProtectPages(PageRegion region, PageAccess access) {
  const int protection = access == PageAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  if (::mprotect(region.data, region.size, protection) != 0) {
    return base::Unexpected(base::Errorf("protect memory failed ({})", base::Error::FromErrno(errno, "mprotect")));
  }
  return {};
}

// Locks do not add up: however often a page was locked again, one munlock releases it.
base::Result<void> LockPages(PageRegion region) {
  if (::mlock(region.data, region.size) != 0) return base::Unexpected(base::Error::FromErrno(errno, "mlock"));
  return {};
}

base::Result<void> UnlockPages(PageRegion region) {
  if (::munlock(region.data, region.size) != 0) return base::Unexpected(base::Error::FromErrno(errno, "munlock"));
  return {};
}

}  // namespace z7::crypto
