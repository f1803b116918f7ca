#include "lib/ipc/handler/user_info.h"

#include "lib/ipc/log.h"
#include "lib/utils/scoped_critical.h"

namespace z7::ipc::handler {

base::Result<user::UserCtx> UserInfoStore::getUserInfo(const std::string& username) {
  Log().Info("getUserInfo: {}", username);
  // Held only for the two reads: a sign-in never waits on the section across a cloud wait.
  utils::ScopedCritical section(db_critical_, utils::kDbSectionName, Log(), abort_);
  if (!section.entered()) return base::Unexpected(section.error());

  auto row = random_db_.GetUser("", username);
  if (!row) {
    Log().Info("GetUser: {}", row.error());
    return base::Unexpected(row.error());
  }
  auto record = verifier_db_.GetByUserID(row->UserID);
  if (!record) {
    Log().Info("GetByUserID ({})", record.error());
    return base::Unexpected(record.error());
  }
  return record;
}

}  // namespace z7::ipc::handler
