// The activity cache as the activity log sees it, so that its faults can be staged in tests.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/db/activity_db.h"

namespace z7::activity {

class ActivityStore {
 public:
  virtual ~ActivityStore() = default;
  virtual base::Result<void> Insert(std::span<const db::ActivityCtx> activities) = 0;
  // The n oldest, in the order they were inserted.
  virtual base::Result<std::vector<db::ActivityCtx>> List(size_t n) = 0;
  virtual base::Result<void> Delete(std::span<const std::uint64_t> ids) = 0;
};

// The activity cache of the data folder.
class CacheStore : public ActivityStore {
 public:
  explicit CacheStore(db::activityDb& cache) : cache_(cache) {}
  base::Result<void> Insert(std::span<const db::ActivityCtx> activities) override {
    return cache_.InsertActivityCache(activities);
  }
  base::Result<std::vector<db::ActivityCtx>> List(size_t n) override {
    auto [listed, read] = cache_.ListActivityCache(n);
    if (!read) return base::Unexpected(read.error());
    return std::move(listed);
  }
  base::Result<void> Delete(std::span<const std::uint64_t> ids) override { return cache_.DeleteActivityCache(ids); }

 private:
  db::activityDb& cache_;
};

}  // namespace z7::activity
