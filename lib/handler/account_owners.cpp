/*
 * Reads the local accounts into a map and answers from it which account a directory user may have.
 * The constructor and Refresh fill the map. Find and IsRefused share LookUp, while IsSystemName
 * asks the map itself so as to report just one kind of refusal. Without a map nothing is found and
 * nothing counts as refused. ReportOnce remembers messages already logged, and a Refresh does not
 * clear them.
 */
#include "lib/handler/account_owners.h"

#include "lib/handler/log.h"
#include "lib/user/errors.h"

namespace z7::handler {

AccountOwners::AccountOwners(user::UserInterface& accounts) : accounts_(accounts) { Refresh(); }

void AccountOwners::Refresh() {
  auto read = user::platform::AccountMap::Read(accounts_);
  if (!read) {
    Log().Error("Failed to list local accounts, {}", read.error());
    // The older map is dropped too, so that outdated names are not answered from it.
    map_.reset();
    return;
  }
  map_ = std::move(*read);
}

base::Result<std::optional<user::LocalAccount>> AccountOwners::LookUp(std::string_view name) {
  if (!map_) return std::nullopt;
  auto found = map_->Find(name);
  if (!found) ReportOnce(found.error());
  return found;
}

std::optional<user::LocalAccount> AccountOwners::Find(std::string_view name) {
  auto found = LookUp(name);
  return found ? *found : std::nullopt;
}

bool AccountOwners::IsSystemName(std::string_view name) {
  // Only this refusal is told here; a name several accounts bear is told where it is looked up.
  if (!map_) return false;
  auto found = map_->Find(name);
  if (found || !found.error().Is(user::ErrSystemAccount())) return false;
  ReportOnce(found.error());
  return true;
}

bool AccountOwners::IsRefused(std::string_view name) { return !LookUp(name); }

std::optional<user::LocalAccount> AccountOwners::ById(std::string_view id) const {
  if (!map_) return std::nullopt;
  return map_->ById(id);
}

void AccountOwners::ReportOnce(const base::Error& refusal) {
  if (!reported_.insert(refusal.message()).second) return;
  Log().Error("Directory user name refused: {}", refusal);
}

}  // namespace z7::handler
