/*
 * Notices a new agent version by comparing it with the stored one, and records it once.
 */
#include "lib/activity/upgrade.h"

#include "lib/activity/log.h"

namespace z7::activity {

void UpdateIfAgentUpgraded(utils::ConfigManager& config, ActivityLog& activities, std::string_view version) {
  const std::string key(kAgentVersionKey);
  if (auto stored = config.GetConfig(key); stored && *stored == version) return;
  // Stored before it is recorded, so a version that cannot be stored does not add the same
  // activity at every start.
  if (auto set = config.SetConfig(key, version); !set) {
    Log().Error("utils.SetConfig {}", set.error());
    return;
  }
  activities.AddAgentUpgraded(version);
}

}  // namespace z7::activity
