/*
 * Carries cached activities to the cloud for the length of one session. Each pass waits for the
 * connection, then for the pending flag, lists a batch, queues it and waits out the pace; the
 * session signal ends any of these waits. Rows are deleted only after queueing succeeded, so a
 * refused batch is listed again on a later pass.
 */
#include "lib/activity/uploader.h"

#include "lib/activity/events.h"
#include "lib/activity/log.h"

namespace z7::activity {

void Uploader::RunUploader(base::WaitGroup& session_tasks, const base::Signal& session) {
  Log().Info("[activity upload thread] start");
  while (UploadNext(session)) {}
  Log().Info("[activity upload thread] stop");
  session_tasks.Done();
}

bool Uploader::UploadNext(const base::Signal& session) {
  if (session.Fired()) return false;
  if (!flags_.Wait(utils::kConnected, true, &session, std::chrono::milliseconds(-1))) return false;
  if (!pending_.Wait(session)) return false;

  std::vector<db::ActivityCtx> batch;
  auto listed = pending_.Fetch([&]() -> base::Result<bool> {
    auto rows = store_.List(kUploadBatch);
    if (!rows) return base::Unexpected(rows.error());
    batch = std::move(*rows);
    // A batch with rows leaves the flag set, so the next pass lists again without a new addition;
    // only an empty listing clears it.
    return !batch.empty();
  });
  if (!listed) {
    Log().Error("ListActivityCache: {}", listed.error());
    // The failed listing left the flag as it was, so the next pass tries again.
    return !clock_.WaitFor(session, kUploadPace);
  }
  if (batch.empty()) return true;  // the flag is clear now: the next pass waits for an addition
  uploadActivity(batch);
  return !clock_.WaitFor(session, kUploadPace);
}

void Uploader::uploadActivity(const std::vector<db::ActivityCtx>& batch) {
  std::vector<std::uint64_t> ids;
  std::vector<protocol::ActivityMessage> messages;
  ids.reserve(batch.size());
  for (const db::ActivityCtx& activity : batch) {
    // Taken before rendering, so a row that cannot be rendered is deleted with its batch and does
    // not come back in every listing.
    ids.push_back(activity.ID);
    if (auto message = ToMessage(activity)) {
      messages.push_back(std::move(*message));
    } else {
      Log().Error("convert to activity message failed: {}", DescribeActivity(activity));
    }
  }
  if (auto queued = outbound_.Send("log", messages); !queued) {
    Log().Error("upload activity failed: {}", queued.error());
    return;
  }
  if (auto deleted = store_.Delete(ids); !deleted) Log().Error("DeleteActivityCache: {}", deleted.error());
}

}  // namespace z7::activity
