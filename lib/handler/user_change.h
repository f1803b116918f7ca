// Single-user changes: the handler of the cloud's "userChangedEvent" notice, which asks for the
// user's current record, and the application of a received record to the user's local account
// with the sign-out and the activities that the change calls for.
#pragma once

#include <string>
#include <string_view>

#include "lib/activity/activity_log.h"
#include "lib/base/error.h"
#include "lib/handler/user_sync.h"
#include "lib/protocol/messages.h"
#include "lib/user/user_interface.h"

namespace z7::handler {

// Whether applying `next` to `account`, the local account its user owns, must sign the user out
// first: a changed password (only when a stored record was found), a status other than
// "Active", or a lowered privilege.
bool isNeedLogout(user::UserInterface& accounts, const std::string& account, bool found, const user::UserCtx& stored,
                  const protocol::UserInfo& next);

// Applies `next` to `account`, the existing local account its user owns (in the account's own
// spelling), and records what changed under the directory's name.
base::Result<void> modifyUserAndNotify(user::UserInterface& accounts, activity::ActivityLog& activities,
                                       const std::string& account, bool found, const protocol::UserInfo& next,
                                       const user::UserCtx& stored);

// The handler of channel "userChangedEvent". It runs on the session's accounts lane, after
// the replies before it have been applied.
class UserChange : public websocket::MessageHandlerInterface {
 public:
  UserChange(const UserSyncParts& parts, websocket::SessionWork& work) : parts_(parts), work_(work) {}
  void Handle(const protocol::Body& body) override;

 private:
  // Asks the directory for the changed user's record.
  void AskForRecord(const protocol::UserChangeMessage& notice);

  const UserSyncParts& parts_;
  websocket::SessionWork& work_;
};

}  // namespace z7::handler
