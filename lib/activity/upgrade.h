// The agent-upgrade activity recorded once per new agent version, at service start.
#pragma once

#include <string_view>

#include "lib/activity/activity_log.h"
#include "lib/utils/config_manager.h"

namespace z7::activity {

inline constexpr std::string_view kAgentVersionKey = "agent_version";

// Records "agent_upgraded" when the stored agent version is not `version` (a first
// installation included) and stores `version`; nothing is recorded when storing fails.
void UpdateIfAgentUpgraded(utils::ConfigManager& config, ActivityLog& activities, std::string_view version);

}  // namespace z7::activity
