// Which local account each directory user owns, for one pass over the directory's records (a
// reply, a synchronisation, a change notice). The accounts are read once per pass and again
// after renames; an account is followed by its identity, so a rename earlier in the pass never
// hands it to another user. Each refusal (a system account's name, names that differ only in
// case) is logged once per pass.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/user/platform/account_map.h"
#include "lib/user/user_interface.h"

namespace z7::handler {

class AccountOwners {
 public:
  explicit AccountOwners(user::UserInterface& accounts);

  // The account that a directory user of this name owns; none when no account bears the name,
  // when the name is refused, or when the accounts could not be read.
  std::optional<user::LocalAccount> Find(std::string_view name);
  // Whether root or a system account bears the name. When the accounts could not be read it
  // cannot be told: false, and Find gives nobody an account.
  bool IsSystemName(std::string_view name);
  // Whether the name is refused: root, a system account or several accounts bear it.
  bool IsRefused(std::string_view name);
  // The account under its current name; none when it is gone.
  std::optional<user::LocalAccount> ById(std::string_view id) const;
  // Reads the accounts again, after names changed.
  void Refresh();

 private:
  // What the map says of the name, a refusal logged once; none when the accounts are unread.
  base::Result<std::optional<user::LocalAccount>> LookUp(std::string_view name);
  void ReportOnce(const base::Error& refusal);

  user::UserInterface& accounts_;
  std::optional<user::platform::AccountMap> map_;
  std::set<std::string> reported_;
};

}  // namespace z7::handler
