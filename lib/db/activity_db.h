// The activity cache, activity.db in the data folder: activity events wait here until they
// have been uploaded to the cloud.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/db/base_db.h"
#include "lib/utils/data_folder.h"

namespace z7::db {

// A moment with the zone offset it was recorded in.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  std::chrono::seconds offset{0};
  bool operator==(const ZonedTime&) const = default;
};

// "2006-01-02 15:04:05.123456789 +01:00": fraction without trailing zeros, left out when zero.
std::string FormatLogTime(const ZonedTime& time);
base::Result<ZonedTime> ParseLogTime(std::string_view text);

struct ActivityCtx {
  std::uint64_t ID = 0;
  int Level = 0;
  ZonedTime LogTime;
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;
  bool operator==(const ActivityCtx&) const = default;
};

// The display arguments as a JSON array of strings ("[]" if they cannot be encoded), and back
// (an empty list when the text is not such an array).
std::string MarshalDisplayArgs(const std::vector<std::string>& args);
std::vector<std::string> UnmarshalDisplayArgs(std::string_view text);

class activityDb {
 public:
  // The store activity.db of `folder`.
  explicit activityDb(const utils::DataFolder& folder) : path_(folder.Path("activity.db")) {}

  // Opens the store's file.
  base::Result<void> Init() { return InitWithPath(path_); }
  base::Result<void> InitWithPath(const std::string& path);
  base::Result<void> InsertActivityCache(std::span<const ActivityCtx> events);
  base::Result<void> DeleteActivityCache(std::span<const std::uint64_t> ids);
  // The n oldest rows; on a read error, the rows read so far together with the error.
  std::pair<std::vector<ActivityCtx>, base::Result<void>> ListActivityCache(size_t n);
  void Close() {
    std::lock_guard lock(mutex_);
    db_.Close();
  }

 private:
  const std::string path_;
  std::mutex mutex_;  // held for the whole of every operation
  baseDb db_;
};

}  // namespace z7::db
