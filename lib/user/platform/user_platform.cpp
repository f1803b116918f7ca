// The account operations that are built from the platform's single steps.
#include "lib/user/platform/user_platform.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/user/errors.h"
#include "lib/user/platform/log.h"

namespace z7::user::platform {

namespace {

// The length limit of a local account name, in bytes.
constexpr std::size_t kMaxRenameBytes = 20;

std::string FormatRenameName(std::string_view format, std::string_view name, int i) {
  std::string result;
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] == '%' && k + 1 < format.size() && (format[k + 1] == 's' || format[k + 1] == 'd')) {
      result += format[k + 1] == 's' ? std::string(name) : std::to_string(i);
      ++k;
    } else {
      result += format[k];
    }
  }
  return result;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view CutUtf8(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text;
  auto cut = static_cast<int32_t>(bytes);
  U8_SET_CP_START(reinterpret_cast<const std::uint8_t*>(text.data()), 0, cut);
  return text.substr(0, static_cast<std::size_t>(cut));
}

}  // namespace

std::string getNameForRename(std::string_view format, std::string_view name, int i) {
  if (i == 0) return std::string(name);
  const std::string result = FormatRenameName(format, name, i);
  if (result.size() <= kMaxRenameBytes) return result;
  const std::size_t overflow = result.size() - kMaxRenameBytes;
  if (overflow >= name.size()) return result;  // the format alone is too long; nothing to cut
  return FormatRenameName(format, CutUtf8(name, name.size() - overflow), i);
}

bool UserPlatform::SameUsername(std::string_view a, std::string_view b) { return SameUsernameFolded(a, b); }

// The hand-back takes the user's sudo rule away with everything else the agent gave.
base::Result<void> UserPlatform::CleanupUserSetting(const std::string& name) { return sudoers_.Set(name, false); }

base::Result<void> UserPlatform::LogoutWithoutCheck(const std::string& name) { return Logout(name); }

base::Result<bool> UserPlatform::IsUserInAdminGroup(const std::string& name) {
  auto privilege = GetPrivilege(name);
  if (!privilege) return base::Unexpected(privilege.error());
  return *privilege != kPrivilegeGeneral;
}

base::Result<void> UserPlatform::ForceRename(const std::string& old_name, const std::string& new_name,
                                             const std::string& name_format, int attempts) {
  auto renamed = Rename(old_name, new_name);
  if (renamed || !renamed.error().Is(ErrUserExistsWhileRename())) return renamed;

  // The account in the way bears the new name in its own spelling; root and the system
  // accounts are never moved aside.
  auto accounts = ListAccounts();
  if (!accounts) return base::Unexpected(accounts.error());
  const auto blocker = std::ranges::find_if(*accounts, [&](const LocalAccount& account) {
    return account.name != old_name && SameUsername(account.name, new_name);
  });
  if (blocker == accounts->end()) return renamed;  // gone meanwhile: the next rename may take
  if (!blocker->managed) {
    return base::Unexpected(
        base::Errorf("'{}' is in the way of '{}' ({})", blocker->name, old_name, ErrSystemAccount()));
  }
  const std::string in_the_way = blocker->name;

  auto logged_out = Logout(in_the_way);
  if (!logged_out && !logged_out.error().Is(ErrDupLogout())) {
    Log().Error("LogoutWithoutCheck {}: {}", in_the_way, logged_out.error());
    return logged_out;
  }
  base::Result<void> last = logged_out;
  for (int i = 1; i <= attempts; ++i) {
    const std::string alt = getNameForRename(name_format, in_the_way, i);
    last = Rename(in_the_way, alt);
    if (last) {
      Log().Info("Conflict user '{}' is renamed to '{}'", in_the_way, alt);
      return Rename(old_name, new_name);
    }
    if (!last.error().Is(ErrUserExistsWhileRename())) return last;
  }
  return last;
}

base::Result<void> UserPlatform::SetPrivilege(const std::string& name, const std::string& privilege) {
  const bool without_password = privilege == kPrivilegeAdministrator;
  // What lowers comes first: sudo without a password goes before anything is added.
  if (!without_password) {
    if (auto dropped = sudoers_.Set(name, false); !dropped) return dropped;
  }
  if (without_password || privilege == kPrivilegeSudo) {
    if (auto left = adjustGroupMembership(name, users_group_, "delete"); !left) return left;
    if (auto joined = adjustGroupMembership(name, admins_group_, "add"); !joined) return joined;
    return without_password ? sudoers_.Set(name, true) : base::Result<void>{};
  }
  // Lowered means out of every administrator group, not only the preferred one.
  auto admin_groups = AdminGroups();
  if (!admin_groups) return base::Unexpected(admin_groups.error());
  for (const std::string& group : *admin_groups) {
    if (auto left = adjustGroupMembership(name, group, "delete"); !left) return left;
  }
  return adjustGroupMembership(name, users_group_, "add");
}

base::Result<void> UserPlatform::AdjustServiceGroup(const std::string& name, const std::string& action) {
  return adjustGroupMembership(name, admins_group_, action);
}

base::Result<void> UserPlatform::Modify(const UserCtx& user) {
  Log().Info("Modify user '{}'", user.Username);
  // What locks a user out comes first, and every step is tried: a full name the account
  // files cannot hold never keeps a disabled user enabled or a lowered one privileged.
  const std::pair<std::string_view, base::Result<void>> steps[] = {
      {"enabled state", SetEnabled(user.Username, user.IsEnabled())},
      {"privilege", SetPrivilege(user.Username, user.Privilege)},
      {"display name", SetDisplayName(user.Username, user.DisplayName)},
  };
  std::vector<std::string> failures;
  std::optional<base::Error> first;
  for (const auto& [step, done] : steps) {
    if (done) continue;
    failures.push_back(fmt::format("{}: {}", step, done.error()));
    if (!first) first = done.error();
  }
  if (!first) return {};
  return base::Unexpected(base::Error::Wrap(fmt::format("{}", fmt::join(failures, "; ")), *first));
}

}  // namespace z7::user::platform
