// The periods of the reporter and the sync thread and the bounds of a package download, read
// from the configuration, and their text form in the logs.
#pragma once

#include <chrono>
#include <string>

#include "lib/auto_update/download.h"
#include "lib/utils/config_manager.h"

namespace z7::service {

// report_status_period in seconds; values under 5 (0 and unreadable included) mean an hour.
std::chrono::seconds StatusReportPeriod(utils::ConfigManager& config);
// 2way_sync_period in seconds; values under 5 (0 and unreadable included) mean 12 hours.
std::chrono::seconds UserSyncPeriod(utils::ConfigManager& config);

// The download bounds: download_stall_seconds (a transfer that moves nothing this long is
// abandoned) and download_min_rate (bytes a second on average from then on); a value under 1
// (0 and unreadable included) keeps the default. `stop` abandons every transfer.
auto_update::DownloadOptions PackageDownloadOptions(utils::ConfigManager& config, const base::Signal* stop);

// A duration as the logs show it: "1h0m0s", "1m0s", "5s", "250ms".
std::string DurationText(std::chrono::milliseconds duration);

}  // namespace z7::service
