#include "lib/handler/user_sync.h"

#include <span>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "lib/db/base_db.h"
#include "lib/handler/account_owners.h"
#include "lib/handler/exists.h"
#include "lib/handler/log.h"
#include "lib/identity/identity.h"
#include "lib/handler/user_change.h"
#include "lib/user/errors.h"
#include "lib/utils/scoped_critical.h"

namespace z7::handler {
namespace {

constexpr std::string_view kRenamePattern = "%s-%d";
constexpr int kRenameAttempts = 999;

}  // namespace

bool isExcludedAccount(user::UserInterface& accounts, std::string_view name) {
  return accounts.SameUsername(name, identity::kGuestAccount) || accounts.SameUsername(name, identity::kServiceAccount);
}

void User::Handle(const protocol::Body& body) {
  // Every reply shows the cloud is there, even one whose sign-ins have given up waiting.
  parts_.replyArrived();
  // Shared with the log line, which read the reply first.
  auto reply = protocol::Read<protocol::UserInfos>(body);
  if (!reply) {
    Log().Error("fail to parse user ({})", reply.error());
    return;
  }
  std::shared_ptr<const protocol::UserInfos> shared = std::move(*reply);
  auto completions = std::make_shared<const Completions>(CompleteSignInsFirst(*shared));
  const bool large = body.text().size() >= websocket::kLargeFrameBytes;
  const bool queued =
      work_.Post(websocket::Lane::kAccounts, [this, shared, large, completions](const base::Signal&) mutable {
        Apply(*shared, large, *completions);
        Log().Info("Apply message 'user' done");
        // The reply is the last of the large message still held (the router has let go of its
        // reading); without it the memory it took can go back to the system.
        if (large) {
          shared.reset();
          parts_.releaseFreedMemory();
        }
      });
  if (!queued) Log().Warn("user reply of {} users not applied: the session ended", shared->Users.size());
}

User::Completions User::CompleteSignInsFirst(const protocol::UserInfos& reply) {
  Completions completions;
  for (const protocol::UserInfo& next : reply.Users) {
    if (!parts_.signInWaitsFor(next.Username)) continue;
    completions.awaited.insert(next.ID);
    // Only a user stored under the record's name: the changes rename nobody (and no directory
    // user named like a system account is ever stored). An active record also needs the
    // stored one active, so that no account is to be enabled; any other record refuses the
    // user whatever the changes.
    auto stored = parts_.verifierDb.GetByUserID(next.ID);
    if (!stored || stored->Username != next.Username) continue;
    if (next.UserStatus == "Active" && stored->UserStatus != "Active") continue;
    parts_.completeSignIn(protocol::ToUserCtx(next), /*forbidden=*/false);
    completions.first.insert(next.ID);
  }
  return completions;
}

void User::Apply(const protocol::UserInfos& reply, bool large, const Completions& completions) {
  utils::ScopedAccountAndDbCritical sections(parts_.accountSection, parts_.dbSection, Log(), parts_.abort);
  if (!sections.entered()) return;
  auto stored = parts_.verifierDb.ListUsers();
  if (!stored) {
    Log().Error("fail to ListUsers ({})", stored.error());
    return;
  }
  syncUsers(*stored, reply, completions);
  // A reply this large has filled both stores' page caches with rows that sign-ins look up one
  // at a time, if at all; the memory goes back to the system with the rest of the reply's.
  if (large) {
    parts_.verifierDb.base().ReleaseCache();
    parts_.randomDb.base().ReleaseCache();
  }
}

void User::syncUsers(const std::vector<user::UserCtx>& stored, const protocol::UserInfos& reply,
                     const Completions& completions) {
  std::vector<std::string> invalid = reply.NotFound;
  invalid.insert(invalid.end(), reply.Forbidden.begin(), reply.Forbidden.end());
  AccountOwners owners(parts_.accounts);
  const auto dropped = handleInvalidUsers(invalid, reply.IDType, stored, owners);
  handleValidUsers(reply.Users, stored, dropped, owners, completions);
}

std::unordered_set<std::string> User::handleInvalidUsers(const std::vector<std::string>& invalid,
                                                         std::string_view id_type,
                                                         const std::vector<user::UserCtx>& stored,
                                                         AccountOwners& owners) {
  std::unordered_set<std::string> dropped;
  user::UserInterface& accounts = parts_.accounts;
  const bool by_name = id_type == "Username";
  // The sign-ins to complete: by name, the spelling the directory refused; by identifier, the
  // stored user's name.
  std::vector<std::string> noted;
  for (const std::string& entry : invalid) {
    std::string name = by_name ? entry : std::string();
    const user::UserCtx* found = nullptr;
    for (const user::UserCtx& user : stored) {
      // A refused name acts only on the user stored under exactly that name: a spelling that
      // merely folds onto a stored name ("\u212Aate" onto "kate") is somebody else's question.
      const bool same = id_type == "ID" ? user.UserID == entry : by_name && user.Username == entry;
      if (same) {
        found = &user;
        if (!by_name) name = user.Username;
        break;
      }
    }
    if (!name.empty()) noted.push_back(name);
    if (found == nullptr || isExcludedAccount(accounts, found->Username)) continue;
    if (DropUser(*found, owners)) dropped.insert(found->UserID);
  }
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    if (by_name) {
      parts_.refuseSignIn(*it);
    } else {
      user::UserCtx only_name;
      only_name.Username = *it;
      parts_.completeSignIn(only_name, /*forbidden=*/true);
    }
  }
  return dropped;
}

bool User::DropUser(const user::UserCtx& stored, AccountOwners& owners) {
  user::UserInterface& accounts = parts_.accounts;
  const std::string& name = stored.Username;
  Log().Info("Remove account {} from db", name);
  if (auto deleted = parts_.verifierDb.Delete(std::span(&stored, 1)); !deleted) {
    Log().Error("VerifierDb Delete failed {} {}", stored.UserID, deleted.error());
    return false;
  }
  if (auto deleted = parts_.randomDb.DeleteUser(stored.UserID); !deleted) {
    Log().Error("RandomDb Delete failed {} {}", stored.UserID, deleted.error());
    return true;
  }
  const auto account = owners.Find(name);
  if (!account) return true;
  if (auto out = accounts.Logout(account->name); out) {
    parts_.activities.AddUserSignedOut(name);
  } else if (!out.error().Is(user::ErrDupLogout())) {
    Log().Error("user.Logout {} {}", account->name, out.error());
    return true;
  }
  auto enabled = accounts.GetEnabled(account->name);
  if (!enabled) {
    Log().Error("user.GetEnabled {} {}", stored.UserID, enabled.error());
    return true;
  }
  if (!*enabled) return true;
  if (auto disabled = accounts.SetEnabled(account->name, false); !disabled) {
    Log().Error("user.SetEnabled {} {}", account->name, disabled.error());
  } else {
    parts_.activities.AddUserDisabled(name);
  }
  return true;
}

void User::handleValidUsers(const std::vector<protocol::UserInfo>& users, const std::vector<user::UserCtx>& stored,
                            const std::unordered_set<std::string>& dropped, AccountOwners& owners,
                            const Completions& completions) {
  if (users.empty()) return;
  user::UserInterface& accounts = parts_.accounts;
  // The stores are written once for the whole reply, each in one transaction: a reply may
  // carry thousands of users, and the sections stay held meanwhile.
  std::vector<PlannedRecord> planned;
  // Users named like root or a system account: neither stored nor signed in.
  std::unordered_set<const protocol::UserInfo*> refused;
  std::vector<db::RandomDbUserCtx> rows;
  std::vector<user::UserCtx> records;
  // The reply's record of each converted one, in the reply's order, for the completions.
  std::vector<const protocol::UserInfo*> converted;
  planned.reserve(users.size());
  converted.reserve(users.size());
  rows.reserve(users.size());
  records.reserve(users.size());
  const user::UserCtx none;
  // The stored records as they stand now: nothing is written before the loop ends.
  std::unordered_map<std::string_view, const user::UserCtx*> stored_by_id;
  for (const user::UserCtx& user : stored) {
    if (!dropped.contains(user.UserID)) stored_by_id.emplace(user.UserID, &user);
  }
  for (const protocol::UserInfo& next : users) {
    const auto previous = stored_by_id.find(next.ID);
    const bool found = previous != stored_by_id.end();
    if (isExcludedAccount(accounts, next.Username)) continue;
    if (owners.IsSystemName(next.Username)) {
      refused.insert(&next);
      continue;
    }
    PlannedRecord plan{.next = &next,
                       .found = found,
                       .previous = found ? previous->second : &none,
                       .account_id = std::nullopt,
                       .by_stored_name = false};
    auto row = RandomRow(getPwDirty(found, *plan.previous, next), next);
    if (!row) {
      Log().Error("fail to insert into random db ({})", row.error());
      continue;
    }
    rows.push_back(std::move(*row));
    records.push_back(protocol::ToUserCtx(next));
    converted.push_back(&next);
    planned.push_back(std::move(plan));
  }
  if (!planned.empty()) {
    if (auto inserted = insertToRandomDb(rows); !inserted) {
      Log().Error("fail to insert into random db ({})", inserted.error());
      planned.clear();
    } else if (inserted = insertToVerifierDb(records); !inserted) {
      Log().Error("fail to insert into verifier db ({})", inserted.error());
      planned.clear();
    }
  }

  AssignAccounts(planned, owners);
  for (const PlannedRecord& plan : planned) {
    Log().Info("Insert '{}' into db done", plan.next->Username);
    ApplyRecord(plan, owners);
  }
  // Every record of the reply, stored or not, completes the sign-ins that waited for it when the
  // reply came, unless they were completed first; the ones converted for the store are not
  // converted again.
  size_t unused = converted.size();
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    const bool was_converted = unused > 0 && converted[unused - 1] == &*it;
    if (was_converted) --unused;
    if (!completions.awaited.contains(it->ID) || completions.first.contains(it->ID)) continue;
    if (was_converted) {
      parts_.completeSignIn(records[unused], /*forbidden=*/false);
    } else {
      parts_.completeSignIn(protocol::ToUserCtx(*it), /*forbidden=*/refused.contains(&*it));
    }
  }
}

void User::AssignAccounts(std::vector<PlannedRecord>& planned, AccountOwners& owners) {
  // Each account goes to one user of the reply, decided before any account changes: a known
  // user keeps the account of its stored name; then a user whose stored name has no account
  // takes over the account of its new name, if no one has it yet.
  std::unordered_set<std::string> claimed;
  // Suppose user 1 is stored as "bob" and now called "robert", and user 2 is new and called "bob".
  // This pass gives the account "bob" to user 1; the second pass finds it already claimed and
  // leaves user 2 without one. In a single pass the outcome would depend on the order of the
  // reply.
  for (PlannedRecord& plan : planned) {
    if (!plan.found) continue;
    if (auto account = owners.Find(plan.previous->Username); account && claimed.insert(account->id).second) {
      plan.account_id = account->id;
      plan.by_stored_name = true;
    }
  }
  for (PlannedRecord& plan : planned) {
    if (plan.account_id) continue;
    if (auto account = owners.Find(plan.next->Username); account && claimed.insert(account->id).second) {
      plan.account_id = account->id;
    }
  }
}

// Brings one user's account in line with its record, renaming it first if needed. The account is
// looked up by id because an earlier record of the same reply may have renamed it since it was
// assigned. A user without an account ends here with its record stored and nothing else changed.
void User::ApplyRecord(const PlannedRecord& plan, AccountOwners& owners) {
  const protocol::UserInfo& next = *plan.next;
  const bool renamed = plan.found && plan.previous->Username != next.Username;
  auto account = plan.account_id ? owners.ById(*plan.account_id) : std::nullopt;
  if (!account) {
    if (renamed) Log().Info("'{}' not exist locally, not need to rename to {}", plan.previous->Username, next.Username);
    Log().Info("'{}' not exist locally, no need to modify", next.Username);
    return;
  }
  // A change of letter case alone is a rename too: the account follows the directory's spelling.
  if (renamed && plan.by_stored_name && account->name != next.Username) {
    if (!RenameAccount(account->name, plan.previous->Username, next.Username, owners)) return;
    // The list of owners still holds the old name after a rename, and modifyUserAndNotify needs
    // the spelling the account has now.
    owners.Refresh();
    account = owners.ById(*plan.account_id);
    if (!account) {
      Log().Error("account of '{}' gone after its rename", next.Username);
      return;
    }
  }
  (void)modifyUserAndNotify(parts_.accounts, parts_.activities, account->name, plan.found, next,
                            *plan.previous);  // logs its failures
}

// A user without a stored record counts as changed, as does a difference in either the salt or the
// verifier.
bool User::getPwDirty(bool found, const user::UserCtx& stored, const protocol::UserInfo& next) {
  if (!found) return true;
  if (stored.SrpSalt != next.SrpSalt || stored.SrpVerifier != next.SrpVerifier) {
    Log().Info("{} password changed", next.Username);
    return true;
  }
  return false;
}

// Builds the row for the random store. With an unchanged password the existing row is the base, so
// what the record does not supply is carried over; with a changed one the row starts empty and
// PwDirty is set. No existing row is not an error, but any other read failure is, since writing a
// fresh row then would lose the flag.
base::Result<db::RandomDbUserCtx> User::RandomRow(bool password_changed, const protocol::UserInfo& next) {
  db::RandomDbUserCtx row;
  if (password_changed) {
    row.PwDirty = true;
  } else if (auto existing = parts_.randomDb.GetUser(next.ID, ""); existing) {
    row = std::move(*existing);  // keeps its password-changed flag
  } else if (!existing.error().Is(db::ErrUserNotFound())) {
    Log().Error("Failed to GetUser {}", existing.error());
    return base::Unexpected(existing.error());
  }
  // The directory's values overwrite those of a carried-over row, so a new name or hash setting
  // takes effect even when the password is the same.
  row.UserID = next.ID;
  row.Username = next.Username;
  row.FullName = next.DisplayName;
  row.HashType = next.HashType;
  row.HashMeta = next.HashMeta;
  return row;
}

base::Result<void> User::insertToRandomDb(std::span<const db::RandomDbUserCtx> rows) {
  auto written = parts_.randomDb.InsertUser(rows);
  if (!written) Log().Error("Failed to InsertUser {}", written.error());
  return written;
}

base::Result<void> User::insertToVerifierDb(std::span<const user::UserCtx> records) {
  return parts_.verifierDb.Insert(records);
}

// Signs the account out and then renames it; a failed sign-out prevents the rename, and a failed
// rename is not recorded. The caller must refresh owners afterwards, as this method does not.
base::Result<void> User::RenameAccount(const std::string& account, const std::string& old_name,
                                       const std::string& new_name, AccountOwners& owners) {
  user::UserInterface& accounts = parts_.accounts;
  // Nothing is moved aside for a name that a system account or several accounts bear.
  if (owners.IsRefused(new_name))
    return base::Unexpected(base::Errorf("rename of '{}' to '{}' refused", account, new_name));
  Log().Info("User rename from {} to {}", account, new_name);
  if (auto out = accounts.LogoutWithoutCheck(account); !out) {
    Log().Error("LogoutWithoutCheck {} ({})", account, out.error());
    return out;
  }
  if (auto renamed = accounts.ForceRename(account, new_name, std::string(kRenamePattern), kRenameAttempts); !renamed) {
    Log().Error("ForceRename from {} to {} ({})", account, new_name, renamed.error());
    return renamed;
  }
  // The activity carries the directory's old and new names, which may differ in letter case from
  // the account's own spelling.
  parts_.activities.AddUserRenamed(old_name, new_name);
  return {};
}

// Drops stale records first, then takes one of two paths. The remote path sends requests and
// returns, and the accounts change later when the reply is handled. The local path reapplies the
// stored records at once. A local call turns remote when the agent is connected and finds an
// account it has not remembered.
base::Result<void> AgentSyncService::SyncUser(bool sync_locally) {
  Log().Info("Sync locally = {}", sync_locally);
  utils::ScopedAccountAndDbCritical sections(parts_.accountSection, parts_.dbSection, Log(), parts_.abort);
  if (!sections.entered()) return {};

  user::UserInterface& accounts = parts_.accounts;
  auto listed = accounts.ListAccounts();
  if (!listed) {
    Log().Error("Failed to List local usernames, {}", listed.error());
    return base::Unexpected(listed.error());
  }
  // Root and the system accounts are never asked for: no directory user takes them over.
  std::vector<std::string> local;
  for (user::LocalAccount& account : *listed) {
    if (account.managed && !isExcludedAccount(accounts, account.name)) local.push_back(std::move(account.name));
  }

  bool remote = !sync_locally;
  // If "alice" and "bob" are present but "alice" alone was remembered, "bob" makes the round
  // remote. While disconnected the remembered list is left alone, so an account added in that time
  // still counts as new at the next connected local round.
  if (sync_locally && parts_.flags.Get(utils::kConnected)) {
    for (const std::string& name : local) {
      if (!exists(accounts, name, knownLocalNames_)) {
        Log().Info("user '{}' is a new user, sync remotely", name);
        remote = true;
        break;
      }
    }
    knownLocalNames_ = local;
  }

  auto stored = parts_.verifierDb.ListUsers();
  if (!stored) {
    Log().Error("Failed to List db users, {}", stored.error());
    return base::Unexpected(stored.error());
  }
  if (auto dropped = DropUsersWithoutAccount(*stored, local); !dropped) return dropped;
  // Read again because records may just have been deleted; the old list would request or reapply
  // users that are gone.
  stored = parts_.verifierDb.ListUsers();
  if (!stored) {
    Log().Error("Failed to List db users, {}", stored.error());
    return base::Unexpected(stored.error());
  }
  if (remote) return RequestUsers(*stored, local);

  AccountOwners owners(accounts);
  base::Result<void> last;
  for (const user::UserCtx& user : *stored) {
    const auto account = owners.Find(user.Username);
    if (!account) continue;
    // The record is applied under the account's own spelling of the name, on a copy, so the stored
    // record keeps the directory's.
    user::UserCtx applied = user;
    applied.Username = account->name;
    last = accounts.Modify(applied);
    if (!last) Log().Error("Modify user {} failed {}", user.Username, last.error());
  }
  return last;
}

// Deletes the stored users whose name matches none of the given accounts, from the verifier store
// first and then from the random store. The first failure stops the loop and, through SyncUser,
// the whole round. Since the caller's list leaves out system and excluded accounts, a record that
// matches just one of those is dropped as well.
base::Result<void> AgentSyncService::DropUsersWithoutAccount(const std::vector<user::UserCtx>& stored,
                                                             const std::vector<std::string>& local) {
  for (const user::UserCtx& user : stored) {
    if (exists(parts_.accounts, user.Username, local)) continue;
    Log().Debug("Remove account {} from db", user.Username);
    if (auto deleted = parts_.verifierDb.Delete(std::span(&user, 1)); !deleted) {
      Log().Error("VerifierDb Delete failed {} {}", user.Username, deleted.error());
      return deleted;
    }
    if (auto deleted = parts_.randomDb.DeleteUser(user.UserID); !deleted) {
      Log().Error("RandomDb Delete failed {} {}", user.UserID, deleted.error());
      return deleted;
    }
  }
  return {};
}

// Sends up to two requests, as one message carries a single IDType. With a stored "alice" of ID
// "7" and version 3, and local accounts "alice" and "bob", the first asks for ID "7" at version 3
// and the second for the name "bob" at version 0. If the first cannot be buffered, the second is
// not tried.
base::Result<void> AgentSyncService::RequestUsers(const std::vector<user::UserCtx>& stored,
                                                  const std::vector<std::string>& local) {
  auto send = [this](protocol::GetUsers request) -> base::Result<void> {
    if (auto sent = parts_.outbound.Send("user", request); !sent) {
      Log().Error("Failed to buffer response '{}'", sent.error());
      return sent;
    }
    return {};
  };
  std::vector<std::string> stored_names;
  if (!stored.empty()) {
    protocol::GetUsers by_id{.Users = {}, .IDType = "ID"};
    for (const user::UserCtx& user : stored) {
      by_id.Users.push_back({.ID = user.UserID, .Version = user.Version});
      stored_names.push_back(user.Username);
    }
    if (auto sent = send(std::move(by_id)); !sent) return sent;
  }
  protocol::GetUsers by_name{.Users = {}, .IDType = "Username"};
  for (const std::string& name : local) {
    // Local accounts that already have a stored record were asked for by ID above, so leaving them
    // out here avoids requesting the same user twice.
    if (!exists(parts_.accounts, name, stored_names)) by_name.Users.push_back({.ID = name, .Version = 0});
  }
  // When each local account has a stored record, no name request is sent at all.
  if (by_name.Users.empty()) return {};
  return send(std::move(by_name));
}

}  // namespace z7::handler
