// User synchronisation: the full synchronisation of the directory users (remote, asking the
// cloud for fresh records; local, re-applying the stored ones) and the handler of the cloud's
// "user" replies, which keeps both stores and the local accounts in step with them and
// completes the sign-ins waiting for those users.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/activity/activity_log.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/account_owners.h"
#include "lib/handler/sync_service.h"
#include "lib/protocol/messages.h"
#include "lib/user/user_interface.h"
#include "lib/utils/flag_watcher.h"
#include "lib/base/free_memory.h"
#include "lib/utils/system_lock.h"
#include "lib/websocket/message_handler.h"
#include "lib/websocket/outbound.h"

namespace z7::handler {

// What the user synchronisation acts on; lib/service wires the process-wide pieces in.
struct UserSyncParts {
  user::UserInterface& accounts;
  db::verifierDb& verifierDb;
  db::randomDb& randomDb;
  utils::ISystemLock& accountSection;
  utils::ISystemLock& dbSection;
  // The service's stop: the sections are not waited for once it fires.
  const base::Signal& abort;
  activity::ActivityLog& activities;
  websocket::Outbound& outbound;
  const utils::FlagWatcher& flags;
  // Completes the sign-ins waiting for the record's user name (the login broker's Done).
  std::function<void(const user::UserCtx& record, bool forbidden)> completeSignIn;
  // Refuses the sign-ins waiting for exactly this spelling of a name, which the directory
  // does not know or refuses as it was asked (the login broker's Refused).
  std::function<void(const std::string& name_as_asked)> refuseSignIn;
  // Whether a sign-in waits for the name (compared without case): the login broker's Awaits.
  std::function<bool(const std::string& name)> signInWaitsFor;
  // Tells the login broker that a reply came, whether or not a sign-in still waits for it
  // (the login broker's Replied).
  std::function<void()> replyArrived;
  // Gives the memory that a large reply's handling freed back to the system.
  base::MemoryRelease releaseFreedMemory;
};

// "guest" and the agent's own service account: never requested, stored, removed or changed.
bool isExcludedAccount(user::UserInterface& accounts, std::string_view name);

// The handler of channel "user". The reply's changes to the stores and the local accounts
// run on the session's accounts lane; a sign-in waiting for one of its users is completed on
// the router first, unless those changes decide it.
class User : public websocket::MessageHandlerInterface {
 public:
  User(const UserSyncParts& parts, websocket::SessionWork& work) : parts_(parts), work_(work) {}
  void Handle(const protocol::Body& body) override;

 private:
  // Which sign-ins of a reply are completed when, by the records' identifiers.
  struct Completions {
    // The records a sign-in waited for when the reply came; only those are completed, since a
    // sign-in that asks later is to be answered by a reply to its own question.
    std::unordered_set<std::string> awaited;
    // Those of them completed on the router, before the changes.
    std::unordered_set<std::string> first;
  };
  // Completes the waiting sign-ins of the reply's records that need none of the reply's
  // changes: those of users stored under the same name, unless an active record would enable
  // a disabled one.
  Completions CompleteSignInsFirst(const protocol::UserInfos& reply);
  // The reply's changes, under both sections; then the awaited sign-ins not completed first.
  void Apply(const protocol::UserInfos& reply, bool large, const Completions& completions);
  void syncUsers(const std::vector<user::UserCtx>& stored, const protocol::UserInfos& reply,
                 const Completions& completions);
  // Returns the identifiers of the users it removed from the verifier store.
  std::unordered_set<std::string> handleInvalidUsers(const std::vector<std::string>& invalid, std::string_view id_type,
                                                     const std::vector<user::UserCtx>& stored, AccountOwners& owners);
  // `stored` is the store as it stood before the invalid users were removed, `dropped` their
  // identifiers: the store is listed once per reply.
  void handleValidUsers(const std::vector<protocol::UserInfo>& users, const std::vector<user::UserCtx>& stored,
                        const std::unordered_set<std::string>& dropped, AccountOwners& owners,
                        const Completions& completions);
  // Removes a user the directory no longer lets in from both stores; signs it out and
  // disables the local account it owns. False when its record stayed in the verifier store.
  bool DropUser(const user::UserCtx& stored, AccountOwners& owners);

  // A stored record of the reply and the local account its user owns.
  struct PlannedRecord {
    const protocol::UserInfo* next = nullptr;
    bool found = false;
    const user::UserCtx* previous = nullptr;  // the stored record when found, else an empty one
    std::optional<std::string> account_id;
    bool by_stored_name = false;  // owned under the stored name rather than taken over by the new one
  };
  void AssignAccounts(std::vector<PlannedRecord>& planned, AccountOwners& owners);
  // Renames (a changed name) and modifies the account the record's user owns.
  void ApplyRecord(const PlannedRecord& plan, AccountOwners& owners);
  bool getPwDirty(bool found, const user::UserCtx& stored, const protocol::UserInfo& next);
  // The user's random-key row as the record makes it: a changed password sets its flag, an
  // unchanged one keeps the flag (and last sign-in) the row has.
  base::Result<db::RandomDbUserCtx> RandomRow(bool password_changed, const protocol::UserInfo& next);
  // Both write a whole reply's users in one transaction, replacing their earlier rows.
  base::Result<void> insertToRandomDb(std::span<const db::RandomDbUserCtx> rows);
  base::Result<void> insertToVerifierDb(std::span<const user::UserCtx> records);
  // Signs the account out and renames it from the directory user's old name to the new one.
  base::Result<void> RenameAccount(const std::string& account, const std::string& old_name, const std::string& new_name,
                                   AccountOwners& owners);

  const UserSyncParts& parts_;
  websocket::SessionWork& work_;
};

class AgentSyncService : public ISyncService {
 public:
  explicit AgentSyncService(const UserSyncParts& parts) : parts_(parts) {}
  base::Result<void> SyncUser(bool sync_locally) override;

 private:
  // Asks the cloud for the stored users by identifier and for the other local accounts by name.
  base::Result<void> RequestUsers(const std::vector<user::UserCtx>& stored, const std::vector<std::string>& local);
  // Drops the stored users whose local account is gone.
  base::Result<void> DropUsersWithoutAccount(const std::vector<user::UserCtx>& stored,
                                             const std::vector<std::string>& local);

  const UserSyncParts& parts_;
  // Local names seen by the last local synchronisation while connected; only touched with
  // the account section held.
  std::vector<std::string> knownLocalNames_;
};

}  // namespace z7::handler
