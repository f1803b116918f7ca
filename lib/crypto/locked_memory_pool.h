// The pool of locked pages that secrets are kept in: ten pages are prepared when the pool is
// first used, so that taking a secret normally needs no system call beyond a protection change.
#pragma once

#include <deque>
#include <mutex>

#include "lib/base/error.h"
#include "lib/crypto/page_memory.h"

namespace z7::crypto {

// One locked page.
class Buffer {
 public:
  explicit Buffer(PageRegion region) : region_(region) {}
  std::uint8_t* data() const { return region_.data; }
  size_t size() const { return region_.size; }
  const PageRegion& region() const { return region_; }

  // Read-write (and locked again; a lock failure is only logged).
  base::Result<void> allowAccess();
  // Read-only (and locked again; a lock failure is only logged).
  base::Result<void> allowReadAccess();
  // Read-only: the resting state of a page that holds a secret.
  base::Result<void> denyAccess();

 private:
  base::Result<void> SetAccess(PageAccess access);
  PageRegion region_;
};

class LockedMemoryPool {
 public:
  static constexpr size_t kCapacity = 10;

  // Fills the queue with ten fresh pages (fewer if allocation fails, which is logged).
  LockedMemoryPool();
  ~LockedMemoryPool();
  LockedMemoryPool(const LockedMemoryPool&) = delete;
  LockedMemoryPool& operator=(const LockedMemoryPool&) = delete;

  // A zeroed, read-write page: from the queue, or freshly allocated when the queue is empty.
  base::Result<Buffer> Acquire();
  // Wipes the page and queues it again, or frees it when the queue is full.
  void Release(Buffer buffer);

  size_t queued();

 private:
  std::mutex mu_;
  std::deque<Buffer> queue_;
};

// A new locked page of the given size. A refused lock (RLIMIT_MEMLOCK) is logged and the page
// is used unlocked: the secret is still kept out of the heap and out of core dumps.
base::Result<Buffer> newBuffer(size_t size);

// The process-wide pool.
LockedMemoryPool& MemoryPool();

}  // namespace z7::crypto
