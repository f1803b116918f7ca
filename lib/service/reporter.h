// The reporter of a cloud session: system information and status when the session begins,
// then the status again every period, but only when something worth telling has changed.
#pragma once

#include <chrono>
#include <mutex>

#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/protocol/messages.h"
#include "lib/service/inventory.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/outbound.h"

namespace z7::service {

inline constexpr std::string_view kAgentApiVersion = "0.3.49";

// Whether the current status differs enough from the last one reported: another boot or
// storage size, used storage moved by more than 1 %, another encryption state or address.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& current);

class Reporter {
 public:
  Reporter(Inventory& inventory, websocket::Outbound& outbound, const utils::FlagWatcher& flags,
           utils::DeviceStatusStore& status, std::chrono::milliseconds period)
      : inventory_(inventory), outbound_(outbound), flags_(flags), status_(status), period_(period) {}

  // Queues "systemInfo".
  base::Result<void> reportSystemInfo();
  // Queues "systemStatus" when it changed since the last one queued in this process; true
  // when a message was queued.
  base::Result<bool> reportSystemStatus();
  // The reporter task of one session: runs until `session` fires, then marks itself done.
  void runReporter(base::WaitGroup& session_tasks, const base::Signal& session);

 private:
  // The periodic report is skipped until the status is known and while the device is out
  // of the tenant or restricted.
  bool periodicReportDue();

  Inventory& inventory_;
  websocket::Outbound& outbound_;
  const utils::FlagWatcher& flags_;
  utils::DeviceStatusStore& status_;
  const std::chrono::milliseconds period_;
  std::mutex lastMu_;  // the one-shot report and a session's reporter never overlap; this makes it plain
  protocol::SystemStatus lastReported_;
};

}  // namespace z7::service
