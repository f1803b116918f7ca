#include "lib/crypto/locked_memory_pool.h"

#include <atomic>
#include <cstring>

#include "lib/crypto/log.h"

namespace z7::crypto {
namespace {

// A system that refuses to lock pages refuses every page: said once, at error level, and then
// only at debug level.
void ReportLockFailure(const base::Error& err) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    Log().Error("lock memory ({}); secrets may reach swap; later refusals are logged at debug level", err);
  } else {
    Log().Debug("lock memory ({})", err);
  }
}

}  // namespace

base::Result<void> Buffer::SetAccess(PageAccess access) {
  auto protected_ = ProtectPages(region_, access);
  if (auto locked = LockPages(region_); !locked) ReportLockFailure(locked.error());
  return protected_;
}

base::Result<void> Buffer::allowAccess() { return SetAccess(PageAccess::kReadWrite); }
base::Result<void> Buffer::allowReadAccess() { return SetAccess(PageAccess::kReadOnly); }
base::Result<void> Buffer::denyAccess() { return ProtectPages(region_, PageAccess::kReadOnly); }

base::Result<Buffer> newBuffer(size_t size) {
  auto region = AllocatePages(size);
  if (!region) return base::Unexpected(region.error());
  if (auto locked = LockPages(*region); !locked) ReportLockFailure(locked.error());
  return Buffer(*region);
}

LockedMemoryPool::LockedMemoryPool() {
  for (size_t i = 0; i < kCapacity; ++i) {
    auto buffer = newBuffer(PageSize());
    if (!buffer) {
      Log().Error("locking memory failed ({})", buffer.error());
      break;
    }
    queue_.push_back(*buffer);
  }
}

LockedMemoryPool::~LockedMemoryPool() {
  // Pages still lent out are not in the queue, so they are not freed here.
  for (const Buffer& buffer : queue_) {
    (void)UnlockPages(buffer.region());
    FreePages(buffer.region());
  }
}

base::Result<Buffer> LockedMemoryPool::Acquire() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    Log().Warn("acquire additional memory");
    return newBuffer(PageSize());
  }
  Buffer buffer = queue_.front();
  queue_.pop_front();
  return buffer;
}

void LockedMemoryPool::Release(Buffer buffer) {
  std::lock_guard lock(mu_);
  // A borrower may hand the page back read-only, and the memset below would fault on it. A page
  // that stays unwritable is not queued, since Acquire promises zeroed pages.
  if (auto writable = buffer.allowAccess(); !writable) {
    Log().Error("un-protecting memory ({})", writable.error());
    FreePages(buffer.region());
    return;
  }
  std::memset(buffer.data(), 0, buffer.size());
  if (queue_.size() < kCapacity) {
    queue_.push_back(buffer);
    return;
  }
  Log().Warn("release additional memory");
  if (auto unlocked = UnlockPages(buffer.region()); !unlocked) Log().Error("unlock memory ({})", unlocked.error());
  FreePages(buffer.region());
}

size_t LockedMemoryPool::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

LockedMemoryPool& MemoryPool() {
  static auto* pool = new LockedMemoryPool();  // holders may be released until the very end
  return *pool;
}

}  // namespace z7::crypto
