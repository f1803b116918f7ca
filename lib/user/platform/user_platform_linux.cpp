// The single account steps on Linux: reads from the system root's account files, changes
// through shadow-utils, sessions from its utmp.
#include <crypt.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <ctime>
#include <optional>

#include "lib/user/errors.h"
#include "lib/user/platform/account_files_linux.h"
#include "lib/user/platform/account_name.h"
#include "lib/user/platform/log.h"
#include "lib/user/platform/sessions_linux.h"
#include "lib/user/platform/shadow_tool_linux.h"
#include "lib/user/platform/user_platform.h"

namespace z7::user::platform {

namespace {

// The groups whose members may administer the machine, in order of preference.
constexpr std::array<std::string_view, 3> kAdminGroupCandidates{"sudo", "wheel", "admin"};
constexpr std::string_view kUsersGroup = "users";
// usermod's exit status when the new login name is taken.
constexpr int kUsermodNameInUse = 9;
// The comment of an account this agent creates.
constexpr std::string_view kCreatedAccountComment = "Velmoran Z7 Identity Agent service account";

base::Error UserNotFound(std::string_view name) { return base::Errorf("user '{}' not found", name); }

base::Result<PasswdEntry> RequirePasswd(const utils::SystemRoot& root, const std::string& name) {
  auto entry = FindPasswd(root, name);
  if (!entry) return base::Unexpected(entry.error());
  if (!*entry) return base::Unexpected(UserNotFound(name));
  return **entry;
}

// A hash in the system's preferred method (yescrypt on current systems), with a fresh salt.
base::Result<std::string> HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Unexpected(base::Error::FromErrno(errno, "crypt_gensalt"));
  }
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') return base::Unexpected(base::Error::FromErrno(errno, "crypt"));
  return std::string(hash);
}

bool IsAdminGroup(std::string_view group) {
  return std::ranges::find(kAdminGroupCandidates, group) != kAdminGroupCandidates.end();
}

// shadow-utils' date of an expired account: day 1, 1970-01-02.
constexpr std::string_view kExpiredDate = "1";

// Whether a password hash stands behind the lock marks of a shadow password field; "!", "!!",
// "*" and "!*" hold none.
bool HasLocalPassword(std::string_view field) {
  const std::size_t start = field.find_first_not_of('!');
  return start != std::string_view::npos && field[start] != '*';
}

// Expired as PAM sees it: an expiry day that is today or past.
bool IsExpired(const ShadowEntry& shadow) {
  if (shadow.expire < 0) return false;
  const long today = static_cast<long>(std::time(nullptr) / (24 * 60 * 60));
  return today >= shadow.expire;
}

base::Result<std::string> ResolveAdminsGroup(const utils::SystemRoot& root) {
  auto groups = ReadGroups(root);
  if (!groups) return base::Unexpected(groups.error());
  for (std::string_view candidate : kAdminGroupCandidates) {
    if (std::ranges::find(*groups, candidate, &GroupEntry::name) != groups->end()) return std::string(candidate);
  }
  return base::Unexpected(base::Error("none of the groups sudo, wheel, admin exists"));
}

base::Result<std::string> ResolveUsersGroup(const utils::SystemRoot& root) {
  auto group = FindGroup(root, kUsersGroup);
  if (!group) return base::Unexpected(group.error());
  if (!*group) return base::Unexpected(base::Errorf("group '{}' does not exist", kUsersGroup));
  return std::string(kUsersGroup);
}

}  // namespace

UserPlatform::UserPlatform(utils::SystemRoot root, PlatformOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      sudoers_(root_, options_.visudo),
      admins_group_(kAdminGroupCandidates[0]),
      users_group_(kUsersGroup) {
  if (auto admins = ResolveAdminsGroup(root_)) {
    admins_group_ = *admins;
  } else {
    Log().Error("Unable to get admins group name: {}", admins.error());
  }
  if (auto users = ResolveUsersGroup(root_)) {
    users_group_ = *users;
  } else {
    Log().Error("Unable to get users group name: {}", users.error());
  }
}

base::Result<void> UserPlatform::Usermod(const std::string& name, std::vector<std::string> options, int* exit_status) {
  if (auto valid = CheckAccountName(name); !valid) return valid;
  options.push_back("--");
  options.push_back(name);
  return RunShadowTool(root_, options_.tool_dir, "usermod", options, {}, exit_status);
}

base::Result<bool> UserPlatform::IsExists(const std::string& name) {
  auto entry = FindPasswd(root_, name);
  if (!entry) return base::Unexpected(entry.error());
  return entry->has_value();
}

base::Result<bool> UserPlatform::GetEnabled(const std::string& name) {
  auto shadow = RequireShadow(name);
  if (!shadow) return base::Unexpected(shadow.error());
  // Disabled is an expired account or a locked password: the agent sets and clears both, since
  // a lock alone leaves key log-ins and other PAM methods working. Lock marks in front of no
  // password at all (the bare '!' that useradd leaves) lock nothing: such an account signs in
  // through the agent and is enabled while unexpired.
  const bool locked = shadow->password.starts_with('!') && HasLocalPassword(shadow->password);
  return !locked && !IsExpired(*shadow);
}

base::Result<void> UserPlatform::SetEnabled(const std::string& name, bool enabled) {
  auto shadow = RequireShadow(name);
  if (!shadow) return base::Unexpected(shadow.error());
  if (enabled) {
    if (auto unlocked = UnlockAndUnexpire(*shadow); !unlocked) return unlocked;
  } else if (!IsExpired(*shadow) || !shadow->password.starts_with('!')) {
    // Disabling always sets both, also for an account that reads disabled by one of them.
    if (auto locked = Usermod(name, {"--lock", "--expiredate", std::string(kExpiredDate)}); !locked) return locked;
  }
  auto now = GetEnabled(name);
  if (!now) return base::Unexpected(now.error());
  if (*now != enabled) {
    return base::Unexpected(base::Errorf("'{}' is still {} after the change", name, enabled ? "disabled" : "enabled"));
  }
  return {};
}

base::Result<ShadowEntry> UserPlatform::RequireShadow(const std::string& name) {
  if (auto account = RequirePasswd(root_, name); !account) return base::Unexpected(account.error());
  auto shadow = FindShadow(root_, name);
  if (!shadow) return base::Unexpected(shadow.error());
  if (!*shadow) return base::Unexpected(base::Errorf("user '{}' has no shadow entry", name));
  return **shadow;
}

base::Result<void> UserPlatform::UnlockAndUnexpire(const ShadowEntry& shadow) {
  std::vector<std::string> options;
  if (shadow.expire >= 0) options = {"--expiredate", ""};
  // usermod --unlock takes one '!' away; "!!" (passwd -l, some installers) needs two. Marks in
  // front of no password stay: taking them away could leave a field that lets anyone in.
  const std::size_t marks = HasLocalPassword(shadow.password) ? shadow.password.find_first_not_of('!') : 0;
  if (marks > 0) options.insert(options.begin(), "--unlock");
  if (!options.empty()) {
    if (auto done = Usermod(shadow.name, options); !done) return done;
  }
  for (std::size_t i = 1; i < marks; ++i) {
    if (auto done = Usermod(shadow.name, {"--unlock"}); !done) return done;
  }
  return {};
}

base::Result<std::string> UserPlatform::GetDisplayName(const std::string& name) {
  auto account = RequirePasswd(root_, name);
  if (!account) return base::Unexpected(account.error());
  return account->gecos;
}

base::Result<void> UserPlatform::SetDisplayName(const std::string& name, const std::string& full_name) {
  if (auto valid = CheckFullName(full_name); !valid) return valid;
  auto account = RequirePasswd(root_, name);
  if (!account) return base::Unexpected(account.error());
  if (account->gecos == full_name) return {};
  return Usermod(name, {"--comment", full_name});
}

base::Result<void> UserPlatform::Rename(const std::string& old_name, const std::string& new_name) {
  if (auto valid = CheckAccountName(new_name); !valid) return valid;
  if (auto account = RequirePasswd(root_, old_name); !account) return base::Unexpected(account.error());
  if (old_name == new_name) return {};
  // A name is taken by another account that bears it in any case: two accounts that differ
  // only in case would belong to no directory user.
  auto accounts = ReadPasswd(root_);
  if (!accounts) return base::Unexpected(accounts.error());
  const bool taken = std::ranges::any_of(*accounts, [&](const PasswdEntry& other) {
    return other.name != old_name && SameUsernameFolded(other.name, new_name);
  });
  if (taken) return base::Unexpected(ErrUserExistsWhileRename());
  int exit_status = 0;
  auto renamed = Usermod(old_name, {"--login", new_name}, &exit_status);
  // Taken between the check and the change.
  if (!renamed && exit_status == kUsermodNameInUse) return base::Unexpected(ErrUserExistsWhileRename());
  if (!renamed) return renamed;
  // The sudo rule follows the account: left under the old name, it would give the next account
  // of that name sudo without a password.
  return sudoers_.Rename(old_name, new_name);
}

base::Result<std::string> UserPlatform::GetPrivilege(const std::string& name) {
  auto account = RequirePasswd(root_, name);
  if (!account) return base::Unexpected(base::Errorf("error fetching user entry ({})", account.error()));
  auto groups = ReadGroups(root_);
  if (!groups) return base::Unexpected(base::Errorf("error fetching user entry ({})", groups.error()));
  // A member is listed in the group or has it as primary group; any administrator group counts.
  const bool member = std::ranges::any_of(*groups, [&](const GroupEntry& group) {
    return IsAdminGroup(group.name) &&
           (group.gid == account->gid || std::ranges::find(group.members, name) != group.members.end());
  });
  if (!member) return std::string(kPrivilegeGeneral);
  // An administrator runs sudo without its password only by the agent's rule.
  auto without_password = sudoers_.Lists(name);
  if (!without_password)
    return base::Unexpected(base::Errorf("error fetching sudo rules ({})", without_password.error()));
  return std::string(*without_password ? kPrivilegeAdministrator : kPrivilegeSudo);
}

base::Result<std::vector<std::string>> UserPlatform::AdminGroups() {
  auto groups = ReadGroups(root_);
  if (!groups) return base::Unexpected(groups.error());
  std::vector<std::string> names;
  for (std::string_view candidate : kAdminGroupCandidates) {
    if (std::ranges::find(*groups, candidate, &GroupEntry::name) != groups->end()) names.emplace_back(candidate);
  }
  return names;
}

base::Result<void> UserPlatform::adjustGroupMembership(const std::string& name, const std::string& group,
                                                       const std::string& action) {
  if (action != "add" && action != "delete") return base::Unexpected(base::Errorf("unknown action {}", action));
  if (auto valid = CheckAccountName(name); !valid) return valid;
  auto account = RequirePasswd(root_, name);
  if (!account) return base::Unexpected(account.error());
  auto entry = FindGroup(root_, group);
  if (!entry) return base::Unexpected(entry.error());
  if (!*entry) return base::Unexpected(base::Errorf("group '{}' does not exist", group));

  const auto& members = (*entry)->members;
  const bool member = std::ranges::find(members, name) != members.end();
  if (action == "add") {
    if (member || (*entry)->gid == account->gid) return {};
    return Usermod(name, {"--append", "--groups", group});
  }
  if ((*entry)->gid == account->gid) {
    return base::Unexpected(
        base::Errorf("cannot remove '{}' from group '{}': it is the account's primary group", name, group));
  }
  if (!member) return {};
  return Usermod(name, {"--remove", "--groups", group});
}

base::Result<std::vector<std::string>> UserPlatform::List() {
  auto range = ReadUidRange(root_);
  if (!range) return base::Unexpected(range.error());
  auto accounts = ReadPasswd(root_);
  if (!accounts) return base::Unexpected(accounts.error());
  std::vector<std::string> names;
  for (const auto& account : *accounts) {
    if (account.uid == 0 || (account.uid >= range->min && account.uid <= range->max)) names.push_back(account.name);
  }
  return names;
}

base::Result<std::vector<LocalAccount>> UserPlatform::ListAccounts() {
  auto range = ReadUidRange(root_);
  if (!range) return base::Unexpected(range.error());
  auto entries = ReadPasswd(root_);
  if (!entries) return base::Unexpected(entries.error());
  std::vector<LocalAccount> accounts;
  accounts.reserve(entries->size());
  for (auto& entry : *entries) {
    const bool managed = entry.uid != 0 && entry.uid >= range->min && entry.uid <= range->max;
    accounts.push_back({.name = std::move(entry.name), .id = std::to_string(entry.uid), .managed = managed});
  }
  return accounts;
}

base::Result<void> UserPlatform::Logout(const std::string& name) {
  Log().Info("Logout user: '{}'", name);
  auto sessions = FindSessions(root_, [&](std::string_view user) { return SameUsername(user, name); });
  if (!sessions) return base::Unexpected(sessions.error());
  // The sessions must belong to the account by its uid; a record may spell the name in
  // another case than the account.
  auto account = FindPasswd(root_, name);
  if (!account) return base::Unexpected(account.error());
  // Log-ins that leave no utmp record (a command over ssh, sftp) are found by their login uid.
  if (*account) {
    for (pid_t leader : FindLoginSessions(root_, (*account)->uid)) {
      const bool recorded = std::ranges::any_of(*sessions, [&](const SessionRecord& s) { return s.leader == leader; });
      if (!recorded) sessions->push_back(SessionRecord{leader, (*account)->name});
    }
  }
  if (sessions->empty()) return {};
  std::optional<base::Error> first_failure;
  for (const SessionRecord& session : *sessions) {
    auto owner = *account ? *account : FindPasswd(root_, session.user).value_or(std::nullopt);
    if (!owner) {
      Log().Info("Logout: session {} of '{}' skipped, no such account", session.leader, session.user);
      continue;
    }
    auto ended = EndSession(root_, session.leader, owner->uid, options_.logout_grace);
    if (!ended) {
      if (!first_failure) first_failure = base::Errorf("Logout user failed ({})", ended.error());
      continue;
    }
    if (*ended) {
      Log().Info("Logout: do system logout");
    } else {
      Log().Info("Logout: stale session record {} of '{}' skipped", session.leader, session.user);
    }
  }
  if (first_failure) return base::Unexpected(*first_failure);
  return {};
}

base::Result<void> UserPlatform::Create(const UserCtx& user, const std::string& password) {
  Log().Info("Add user '{}'", user.Username);
  if (auto valid = CheckAccountName(user.Username); !valid) return valid;
  if (auto valid = CheckFullName(user.DisplayName); !valid) return valid;
  if (password.find_first_of("\n\r") != std::string::npos || password.find('\0') != std::string::npos) {
    return base::Unexpected(base::Errorf("invalid password for '{}': contains a line break or NUL", user.Username));
  }
  // An account that exists is never touched, so a failure below cannot damage it.
  auto taken = IsExists(user.Username);
  if (!taken) return base::Unexpected(taken.error());
  if (*taken) return base::Unexpected(base::Errorf("user '{}' already exists", user.Username));

  auto hash = HashPassword(password);
  if (!hash) return base::Unexpected(base::Errorf("hash password of '{}' ({})", user.Username, hash.error()));
  auto added = RunShadowTool(
      root_, options_.tool_dir, "useradd",
      {"--no-create-home", "--user-group", "--comment", std::string(kCreatedAccountComment), "--", user.Username});
  if (!added) return added;
  // The hash goes on standard input: a command line is readable by every local user.
  std::string line = user.Username + ":" + *hash + "\n";
  auto hashed = RunShadowTool(root_, options_.tool_dir, "chpasswd", {"--encrypted"}, line);
  explicit_bzero(line.data(), line.size());
  if (!hashed) return hashed;
  if (!user.DisplayName.empty()) {
    if (auto done = SetDisplayName(user.Username, user.DisplayName); !done) return done;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

base::Result<void> UserPlatform::Remove(const UserCtx& user) {
  Log().Info("Remove user '{}'", user.Username);
  if (auto valid = CheckAccountName(user.Username); !valid) return valid;
  if (auto account = RequirePasswd(root_, user.Username); !account) return base::Unexpected(account.error());
  if (auto dropped = sudoers_.Set(user.Username, false); !dropped) return dropped;
  return RunShadowTool(root_, options_.tool_dir, "userdel", {"--", user.Username});
}

}  // namespace z7::user::platform
