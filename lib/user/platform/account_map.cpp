#include "lib/user/platform/account_map.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "lib/user/errors.h"
#include "lib/user/platform/names.h"

namespace z7::user::platform {

AccountMap::AccountMap(std::vector<LocalAccount> accounts) : accounts_(std::move(accounts)) {
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    byFoldedName_[FoldUsername(accounts_[i].name)].push_back(i);
    // emplace keeps the first account listed when two share an id.
    byId_.emplace(accounts_[i].id, i);
  }
}

base::Result<AccountMap> AccountMap::Read(UserInterface& platform) {
  auto accounts = platform.ListAccounts();
  if (!accounts) return base::Unexpected(accounts.error());
  return AccountMap(std::move(*accounts));
}

base::Result<std::optional<LocalAccount>> AccountMap::Find(std::string_view name) const {
  const auto found = byFoldedName_.find(FoldUsername(name));
  if (found == byFoldedName_.end()) return std::nullopt;
  // A key exists only because an account was pushed under it, so this list is never empty and
  // front() below is valid.
  const std::vector<std::size_t>& bearers = found->second;
  // Checked before the count, so a name borne by both a system and a normal account reports the
  // system account, not an ambiguity.
  for (std::size_t i : bearers) {
    if (!accounts_[i].managed)
      return base::Unexpected(base::Errorf("'{}' ({})", accounts_[i].name, ErrSystemAccount()));
  }
  if (bearers.size() > 1) {
    std::vector<std::string_view> names;
    for (std::size_t i : bearers) names.push_back(accounts_[i].name);
    // Sorted so that the message does not depend on listing order: "bob" and "Bob" give "'Bob' and
    // 'bob'".
    std::ranges::sort(names);
    return base::Unexpected(base::Errorf("'{}' ({})", fmt::join(names, "' and '"), ErrAmbiguousAccount()));
  }
  return accounts_[bearers.front()];
}

std::optional<LocalAccount> AccountMap::SignInAccount(std::string_view name) const {
  const auto found = byFoldedName_.find(FoldUsername(name));
  if (found == byFoldedName_.end()) return std::nullopt;
  const std::vector<std::size_t>& bearers = found->second;
  if (std::ranges::any_of(bearers, [&](std::size_t i) { return !accounts_[i].managed; })) return std::nullopt;
  // With "Bob" and "bob" both present, "bob" opens the second, while "BOB" matches neither exactly
  // and opens none.
  for (std::size_t i : bearers) {
    if (accounts_[i].name == name) return accounts_[i];
  }
  if (bearers.size() == 1) return accounts_[bearers.front()];
  return std::nullopt;
}

std::optional<LocalAccount> AccountMap::ById(std::string_view id) const {
  const auto found = byId_.find(std::string(id));
  if (found == byId_.end()) return std::nullopt;
  return accounts_[found->second];
}

}  // namespace z7::user::platform
