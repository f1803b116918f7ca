/*
 * Turns each agent event into one activity record and stores it at once, so callers only supply
 * names and values. The named methods choose the event key, the level and the argument order, then
 * all end in AddToCache, directly or through AddSystemEvent, which inserts the record and raises
 * the pending flag. Text is not built here: the arguments are stored in the order in which the
 * event's template numbers them.
 */
#include "lib/activity/activity_log.h"

#include <ctime>

#include "lib/activity/events.h"
#include "lib/activity/log.h"
#include "lib/logger/local_time.h"

namespace z7::activity {

db::ZonedTime NowZoned() {
  // The clock is read once, so the instant and the zone offset belong to the same moment even if
  // the offset changes meanwhile.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(now),
          std::chrono::seconds(logger::ToLocalTime(seconds).utc_offset_seconds)};
}

void ActivityLog::AddToCache(int level, const db::ZonedTime& time, std::string actor, std::string event,
                             std::vector<std::string> display_args) {
  const db::ActivityCtx activity{0, level, time, std::move(actor), std::move(event), std::move(display_args)};
  if (auto inserted = store_.Insert({&activity, 1}); !inserted)
    Log().Error("InsertActivityCache: {}", inserted.error());
  // Set after the insert, so whoever reacts to the flag can already find the new record in the
  // store.
  pending_.Set(true);
}

// Fixes the level at info and the actor at system; events of another level have to call AddToCache
// themselves.
void ActivityLog::AddSystemEvent(std::string_view event, std::vector<std::string> display_args) {
  AddToCache(kInfo, now_(), std::string(kActorSystem), std::string(event), std::move(display_args));
}

// The template for this event uses only [0], the name. The host name is stored as [1] all the
// same, and replaceWithArgs ignores arguments without a placeholder.
void ActivityLog::AddUserEnabled(std::string_view name) {
  AddSystemEvent(event::kUserEnabled, {std::string(name), hostName_});
}
void ActivityLog::AddUserDisabled(std::string_view name) {
  AddSystemEvent(event::kUserDisabled, {std::string(name), hostName_});
}
void ActivityLog::AddUserRenamed(std::string_view old_name, std::string_view new_name) {
  AddSystemEvent(event::kUserRenamed, {std::string(old_name), std::string(new_name), hostName_});
}
// Privileges are translated before they are stored, so the cache holds the display wording, such
// as "admin" for "administrator", and not the raw value.
void ActivityLog::AddUserPrivilegeChanged(std::string_view name, std::string_view old_privilege,
                                          std::string_view new_privilege) {
  AddSystemEvent(event::kUserPrivilegeChanged,
                 {std::string(name), PrivilegeWord(old_privilege), PrivilegeWord(new_privilege), hostName_});
}
void ActivityLog::AddUserSignedOut(std::string_view name) {
  AddSystemEvent(event::kUserSignedOut, {std::string(name), hostName_});
}
void ActivityLog::AddUserLoginFailed(std::string_view name) {
  AddToCache(kWarning, now_(), std::string(kActorSystem), std::string(event::kUserLoginFailed),
             {std::string(name), hostName_});
}
void ActivityLog::AddUserCodeRefused(std::string_view name) {
  AddToCache(kWarning, now_(), std::string(kActorSystem), std::string(event::kUserCodeRefused),
             {std::string(name), hostName_});
}
void ActivityLog::AddUserCodeReused(std::string_view name) {
  AddToCache(kWarning, now_(), std::string(kActorSystem), std::string(event::kUserCodeReused),
             {std::string(name), hostName_});
}
void ActivityLog::AddAgentApproved() { AddSystemEvent(event::kAgentApproved, {hostName_}); }
// Agent events put the host first, because it is [0] in their templates. Swapping the arguments
// would raise no error, only produce a wrong sentence.
void ActivityLog::AddAgentUpgraded(std::string_view version) {
  AddSystemEvent(event::kAgentUpgraded, {hostName_, std::string(version)});
}
void ActivityLog::AddAgentUpgradeRefused(std::string_view reason) {
  AddToCache(kError, now_(), std::string(kActorSystem), std::string(event::kAgentUpgradeRefused),
             {hostName_, std::string(reason)});
}

}  // namespace z7::activity
