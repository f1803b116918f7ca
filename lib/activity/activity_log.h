// Recording activities: every part of the agent adds them to the cache, where they wait for
// the uploader.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/activity/events.h"
#include "lib/activity/pending.h"
#include "lib/activity/store.h"
#include "lib/db/activity_db.h"

namespace z7::activity {

// The current moment with the local zone offset.
db::ZonedTime NowZoned();

class ActivityLog {
 public:
  using Clock = std::function<db::ZonedTime()>;

  // `host_name` is read once at process start and shown in every event of the process.
  ActivityLog(ActivityStore& store, PendingActivities& pending, std::string host_name, Clock now = NowZoned)
      : store_(store), pending_(pending), hostName_(std::move(host_name)), now_(std::move(now)) {}

  // Inserts one activity; a failure is logged and the activity lost. The pending flag is set
  // in either case.
  void AddToCache(int level, const db::ZonedTime& time, std::string actor, std::string event,
                  std::vector<std::string> display_args);

  void AddUserEnabled(std::string_view name);
  void AddUserDisabled(std::string_view name);
  void AddUserRenamed(std::string_view old_name, std::string_view new_name);
  void AddUserPrivilegeChanged(std::string_view name, std::string_view old_privilege, std::string_view new_privilege);
  void AddUserSignedOut(std::string_view name);
  // A warning: the user's sign-ins failed so often in a row that they are now slowed down.
  void AddUserLoginFailed(std::string_view name);
  // Warnings: the user's password was right but its one-time code wrong, or used already.
  void AddUserCodeRefused(std::string_view name);
  void AddUserCodeReused(std::string_view name);
  void AddAgentApproved();
  void AddAgentUpgraded(std::string_view version);
  // At error level: the upgrade the cloud announced was not installed, for `reason`.
  void AddAgentUpgradeRefused(std::string_view reason);

 private:
  void AddSystemEvent(std::string_view event, std::vector<std::string> display_args);

  ActivityStore& store_;
  PendingActivities& pending_;
  const std::string hostName_;
  const Clock now_;
};

}  // namespace z7::activity
