// Secret pages on Windows: VirtualAlloc/VirtualFree, VirtualLock/VirtualUnlock and
// VirtualProtect, as the agent's Windows build always did.
#include <windows.h>

#include "lib/base/win32.h"
#include "lib/crypto/log.h"
#include "lib/crypto/page_memory.h"

namespace z7::crypto {

// This is the unit of protection and locking, not the coarser allocation granularity at which
// VirtualAlloc places a reservation.
size_t PageSize() {
  static const size_t size = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

// Reserves and commits in one call. Committed pages start out filled with zeros, which lets the
// pool hand out a fresh page without wiping it.
base::Result<PageRegion> AllocatePages(size_t size) {
  void* data = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (data == nullptr) {
    // Read first, because logging may make calls that replace the last error.
    const DWORD err = ::GetLastError();
    Log().Error("allocate memory failed ({})", err);
    return base::Unexpected(base::WindowsError(err, fmt::format("VirtualAlloc {} bytes", size)));
  }
  return PageRegion{static_cast<std::uint8_t*>(data), size};
}

void FreePages(PageRegion region) {
  // MEM_RELEASE requires a size of 0 and the exact address VirtualAlloc returned; it gives back
  // the whole reservation.
  if (!::VirtualFree(region.data, 0, MEM_RELEASE)) {
    Log().Error("release memory failed ({}, {:#X})", ::GetLastError(), reinterpret_cast<std::uintptr_t>(region.data));
  }
}

base::Result<void> ProtectPages(PageRegion region, PageAccess access) {
  // VirtualProtect fails without a place to store the old protection, though the value is not
  // used.
  DWORD previous = 0;
  const DWORD protection = access == PageAccess::kReadWrite ? PAGE_READWRITE : PAGE_READONLY;
  if (!::VirtualProtect(region.data, region.size, protection, &previous)) {
    return base::Unexpected(base::Errorf("protect memory failed ({})", base::LastWindowsError("VirtualProtect")));
  }
  return {};
}

base::Result<void> LockPages(PageRegion region) {
  if (!::VirtualLock(region.data, region.size)) return base::Unexpected(base::LastWindowsError("VirtualLock"));
  return {};
}

// Windows refuses to unlock a page that is not locked, so a page whose lock was refused earlier
// ends in an error here.
base::Result<void> UnlockPages(PageRegion region) {
  if (!::VirtualUnlock(region.data, region.size)) return base::Unexpected(base::LastWindowsError("VirtualUnlock"));
  return {};
}

}  // namespace z7::crypto
