// The activity events the cloud console shows: their keys, templates and level words, and
// the rendering of a cached activity into the message sent on channel "log".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/db/activity_db.h"
#include "lib/protocol/messages.h"

namespace z7::activity {

enum Level : int { kInfo = 0, kWarning = 1, kError = 2 };

// The actor of every event the agent raises itself.
inline constexpr std::string_view kActorSystem = "system";

namespace event {
inline constexpr std::string_view kUserEnabled = "user_enabled";
inline constexpr std::string_view kUserDisabled = "user_disabled";
inline constexpr std::string_view kUserRenamed = "user_renamed";
inline constexpr std::string_view kUserPrivilegeChanged = "user_privilege_changed";
inline constexpr std::string_view kUserSignedOut = "user_signed_out";
inline constexpr std::string_view kAgentApproved = "agent_approved";
inline constexpr std::string_view kAgentUpgraded = "agent_upgraded";
inline constexpr std::string_view kAgentUninstalled = "agent_uninstalled";
inline constexpr std::string_view kUserLoginSucceeded = "user_login_succeeded";
inline constexpr std::string_view kUserLoginFailed = "user_login_failed";
inline constexpr std::string_view kUserCreated = "user_created";
inline constexpr std::string_view kUserPasswordUpdated = "user_password_updated";
// An upgrade package the agent would not install (another package's name).
inline constexpr std::string_view kAgentUpgradeRefused = "agent_upgrade_refused";
// A sign-in whose password was right and whose one-time code was wrong, or used already.
inline constexpr std::string_view kUserCodeRefused = "user_code_refused";
inline constexpr std::string_view kUserCodeReused = "user_code_reused";
}  // namespace event

// The template of an event key; empty for a key outside the table.
std::optional<std::string_view> TemplateOf(std::string_view event_key);

// "info", "warning", "error"; the empty word for any other level.
std::string_view LevelWord(int level);

// A privilege as "user_privilege_changed" shows it: "admin", "admin (password required
// sudo)" or "general user", whatever the letter case of the stored value.
std::string PrivilegeWord(std::string_view privilege);

// Replaces every "[n]" of the template (one or more decimal digits between brackets) by the
// n-th argument; fails with "index out of range" when an index has no argument.
base::Result<std::string> replaceWithArgs(std::string_view text, const std::vector<std::string>& args);

// The finished message, or none when the key is unknown or an argument is missing.
std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& activity);

// The cached record in full, fields named, for the log line of one that cannot be rendered.
std::string DescribeActivity(const db::ActivityCtx& activity);

}  // namespace z7::activity
