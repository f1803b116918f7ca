// The sync thread: every user-sync period it re-applies the stored user records to the
// local accounts, and once an error was logged it sends extracts of the log files.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/signal.h"
#include "lib/handler/sync_service.h"
#include "lib/logger/error_report.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/outbound.h"

namespace z7::service {

class SyncThread {
 public:
  SyncThread(handler::ISyncService& sync, const utils::FlagWatcher& flags, utils::DeviceStatusStore& status,
             websocket::Outbound& outbound, logger::ErrorReportLatch& error_reports, std::string log_folder,
             std::chrono::milliseconds sync_period, std::chrono::milliseconds tick = std::chrono::seconds(1))
      : sync_(sync),
        flags_(flags),
        status_(status),
        outbound_(outbound),
        errorReports_(error_reports),
        logFolder_(std::move(log_folder)),
        syncPeriod_(sync_period),
        tick_(tick) {}

  // Ticks until `abort` fires.
  void startSyncThread(const base::Signal& abort);

 private:
  void sendLogReport();

  handler::ISyncService& sync_;
  const utils::FlagWatcher& flags_;
  utils::DeviceStatusStore& status_;
  websocket::Outbound& outbound_;
  logger::ErrorReportLatch& errorReports_;
  const std::string logFolder_;
  const std::chrono::milliseconds syncPeriod_;
  const std::chrono::milliseconds tick_;
};

}  // namespace z7::service
