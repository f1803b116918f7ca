#include "lib/service/sync_thread.h"

#include "lib/logger/collect_logs.h"
#include "lib/protocol/messages.h"
#include "lib/service/log.h"
#include "lib/service/periods.h"
#include "lib/websocket/conversation.h"

namespace z7::service {

void SyncThread::startSyncThread(const base::Signal& abort) {
  using Clock = std::chrono::steady_clock;
  Log().Info("[syncThread] start");
  Clock::time_point lastSync = Clock::now();
  Log().Info("Sync period: {}", DurationText(syncPeriod_));
  while (!abort.WaitFor(tick_)) {
    const Clock::time_point now = Clock::now();
    if (now - lastSync >= syncPeriod_ && status_.Get() == utils::status::kApproved) {
      if (auto synced = sync_.SyncUser(true); !synced) Log().Error("SyncUser failed: {}", synced.error());
      lastSync = now;
    }
    if (flags_.Get(utils::kConnected) && errorReports_.NeedReport()) sendLogReport();
  }
  Log().Info("[syncThread] stopped");
}

void SyncThread::sendLogReport() {
  Log().Info("!!!!!!!! really send log report once");
  for (auto& [file, lines] : logger::CollectLogs(logFolder_)) {
    auto queued = outbound_.Send("deviceLog", protocol::DeviceLogMessage{file, std::move(lines)});
    // Other failures are ignored, but a conversation that had ended sends nothing at all: the
    // report stays due for the next live session instead of waiting a day.
    if (!queued && queued.error().Is(websocket::ErrConversationEnded())) {
      Log().Warn("log report not sent: {}", queued.error());
      return;
    }
  }
  errorReports_.SetLastErrorSent(std::chrono::system_clock::now());
}

}  // namespace z7::service
