// The uploader of one cloud session: once the session is live it sends the cached activities,
// oldest first, in batches of at most 100, one batch a minute, and deletes what it queued.
#pragma once

#include <chrono>
#include <vector>

#include "lib/activity/pending.h"
#include "lib/activity/store.h"
#include "lib/base/clock.h"
#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/outbound.h"

namespace z7::activity {

inline constexpr size_t kUploadBatch = 100;
inline constexpr std::chrono::milliseconds kUploadPace{60000};

class Uploader {
 public:
  // The pace between batches is kUploadPace on `clock`.
  Uploader(ActivityStore& store, PendingActivities& pending, const utils::FlagWatcher& flags,
           websocket::Outbound& outbound, base::Clock clock = {})
      : store_(store), pending_(pending), flags_(flags), outbound_(outbound), clock_(clock) {}

  // Runs until `session` fires, then marks itself done in `session_tasks`.
  void RunUploader(base::WaitGroup& session_tasks, const base::Signal& session);

 private:
  // One pass: waits for the session to be live and for activities, sends one batch. False
  // once the session has ended.
  bool UploadNext(const base::Signal& session);
  void uploadActivity(const std::vector<db::ActivityCtx>& batch);

  ActivityStore& store_;
  PendingActivities& pending_;
  const utils::FlagWatcher& flags_;
  websocket::Outbound& outbound_;
  const base::Clock clock_;
};

}  // namespace z7::activity
