// The periods of the reporter and the sync thread, read from the configuration, and their
// text form in the logs.
#pragma once

#include <chrono>
#include <string>

#include "lib/utils/config_manager.h"

namespace z7::service {

// report_status_period in seconds; values under 5 (0 and unreadable included) mean an hour.
std::chrono::seconds StatusReportPeriod(utils::ConfigManager& config);
// 2way_sync_period in seconds; values under 5 (0 and unreadable included) mean 12 hours.
std::chrono::seconds UserSyncPeriod(utils::ConfigManager& config);

// A duration as the logs show it: "1h0m0s", "1m0s", "5s", "250ms".
std::string DurationText(std::chrono::milliseconds duration);

}  // namespace z7::service
