// Which local account a directory user owns. Names match without regard to case, as the
// directory's names do, and the account is then acted on in its own spelling. Root and the
// system accounts belong to nobody, and a name that several accounts bear (they differ only
// in case) to none of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/user_interface.h"

namespace z7::user::platform {

class AccountMap {
 public:
  explicit AccountMap(std::vector<LocalAccount> accounts);
  // The accounts as the platform lists them now.
  static base::Result<AccountMap> Read(UserInterface& platform);

  // The account that a directory user called `name` owns; none when no account bears the name.
  // Fails with ErrSystemAccount() when root or a system account bears it, and with
  // ErrAmbiguousAccount(), naming every account that bears it, when several do.
  base::Result<std::optional<LocalAccount>> Find(std::string_view name) const;
  // The account that a sign-in of the directory user `name` opens: the normal account that
  // bears exactly that name, else the one that Find gives. None when root or a system account
  // bears the name in any case, or when no single account fits.
  std::optional<LocalAccount> SignInAccount(std::string_view name) const;
  // The account `id` under its current name; none when it is gone.
  std::optional<LocalAccount> ById(std::string_view id) const;
  const std::vector<LocalAccount>& accounts() const { return accounts_; }

 private:
  std::vector<LocalAccount> accounts_;
  std::unordered_map<std::string, std::vector<std::size_t>> byFoldedName_;
  std::unordered_map<std::string, std::size_t> byId_;
};

}  // namespace z7::user::platform
