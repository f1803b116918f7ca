#include "lib/service/reporter.h"

#include <utility>

#include "lib/websocket/conversation.h"

#include "lib/identity/identity.h"
#include "lib/service/log.h"
#include "lib/service/periods.h"

namespace z7::service {
namespace {

// Logs and returns the failure of one inventory question.
template <typename T>
bool Got(base::Result<T>& answer, std::string_view what, base::Error& failure) {
  // On failure the error is copied to `failure`, so callers whose answers have different types can
  // all return it the same way.
  if (answer) return true;
  Log().Error("Failed to get {} {}", what, answer.error());
  failure = answer.error();
  return false;
}

}  // namespace

bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& current) {
  if (last.Uptime != current.Uptime || last.StorageTotal != current.StorageTotal) return true;
  // The 1 added keeps a last usage of 0 from dividing by zero and is negligible for real sizes.
  // From 100 GB, 100.5 GB gives about 1.005 and is not worth telling, 102 GB gives about 1.02 and
  // is. As `last` is the last report and not the last reading, slow growth adds up until it passes
  // the limit.
  const double rate = static_cast<double>(current.StorageUsage) / (static_cast<double>(last.StorageUsage) + 1);
  if (rate > 1.01 || rate < 0.99) {
    Log().Info("storageUsage chagned from {} to {}, rate: {}", last.StorageUsage, current.StorageUsage, rate);
    return true;
  }
  return last.DiskEncrypted != current.DiskEncrypted || last.PrimaryIP != current.PrimaryIP;
}

base::Result<void> Reporter::reportSystemInfo() {
  base::Error failure("");
  auto hostname = inventory_.Hostname();
  if (!Got(hostname, "Hostname", failure)) return base::Unexpected(failure);
  auto cpu = inventory_.CpuInfo();
  if (!Got(cpu, "CpuInfo", failure)) return base::Unexpected(failure);
  auto memory = inventory_.Memory();
  if (!Got(memory, "Memory info", failure)) return base::Unexpected(failure);
  // A machine without firmware tables (a VM without SMBIOS) is reported without the table's
  // serial number and UUID rather than not at all.
  auto hardware = inventory_.HwIdInfo();
  if (!hardware) Log().Warn("Failed to get HwIdInfo {}", hardware.error());
  auto os = inventory_.OsInfo();
  if (!Got(os, "OsInfo", failure)) return base::Unexpected(failure);

  protocol::SystemInfo info;
  info.Platform = inventory_.Platform();
  info.Hostname = *hostname;
  info.AgentVersion = std::string(identity::kAgentVersion);
  info.AgentApiVersion = std::string(kAgentApiVersion);
  info.CpuBrand = cpu->Name;
  info.CpuPhysicalCores = static_cast<std::int32_t>(cpu->PhysicalCores);
  info.CpuLogicalCores = static_cast<std::int32_t>(cpu->LogicalCores);
  info.Memory = static_cast<std::int64_t>(*memory);
  if (hardware) {
    info.UUID = hardware->Uuid;
    info.SerialNumber = hardware->SN;
  }
  info.OS = os->Name;
  info.OSVersion = os->Version;
  info.Arch = inventory_.Arch();
  if (auto queued = outbound_.Send("systemInfo", info); !queued) {
    Log().Error("Failed to BufferResponse {}", queued.error());
    return queued;
  }
  return {};
}

base::Result<bool> Reporter::reportSystemStatus() {
  base::Error failure("");
  auto uptime = inventory_.Uptime();
  if (!Got(uptime, "Uptime", failure)) return base::Unexpected(failure);
  auto storage = inventory_.StorageInfo();
  if (!Got(storage, "StorageInfo", failure)) return base::Unexpected(failure);
  auto encrypted = inventory_.IsDiskEncrypted();
  if (!Got(encrypted, "IsDiskEncrypted", failure)) return base::Unexpected(failure);
  auto address = inventory_.PrimaryIP();
  if (!Got(address, "PrimaryIp", failure)) return base::Unexpected(failure);

  // Filled by position, so the order here must follow the fields of protocol::SystemStatus.
  const protocol::SystemStatus current{*uptime, storage->Total, storage->Usage, *encrypted, *address};
  protocol::SystemStatus previous;
  {
    // Comparing and replacing under one lock keeps two callers from both reporting the same
    // change. The lock is released before the message is queued, so a slow send does not hold it.
    std::lock_guard lock(lastMu_);
    if (!needUpdateDeviceStatus(lastReported_, current)) return false;
    // Taken before queueing: a failed queueing is not retried until something changes again.
    previous = std::exchange(lastReported_, current);
  }
  if (auto queued = outbound_.Send("systemStatus", current); !queued) {
    Log().Error("Failed to BufferResponse {}", queued.error());
    // Except when the conversation had ended: then nothing was even offered to the cloud, and
    // the next session must report it.
    if (queued.error().Is(websocket::ErrConversationEnded())) {
      std::lock_guard lock(lastMu_);
      // With the old value back, the next call sees the same difference again and queues it.
      lastReported_ = previous;
    }
    return base::Unexpected(queued.error());
  }
  return true;
}

bool Reporter::periodicReportDue() {
  // Until this flag is set the stored status is not relied on, whatever it says; an empty status
  // below counts as unknown too.
  if (!flags_.Get(utils::kDeviceStatusReady)) return false;
  const std::string status = status_.Get();
  return !status.empty() && status != utils::status::kRestricted && !utils::ServesOnlyThePipe(status);
}

// The caller adds this task to `session_tasks` before starting it; Done below takes it off again.
// The first two reports are sent without asking periodicReportDue.
void Reporter::runReporter(base::WaitGroup& session_tasks, const base::Signal& session) {
  Log().Info("Report system status start, period: {}", DurationText(period_));
  (void)reportSystemInfo();  // failures are logged inside
  (void)reportSystemStatus();
  // WaitFor is true once the session has ended, so the end cuts a wait short instead of taking
  // effect after a whole period.
  while (!session.WaitFor(period_)) {
    if (periodicReportDue()) (void)reportSystemStatus();
  }
  session_tasks.Done();
  Log().Info("Report system status stop");
}

}  // namespace z7::service
