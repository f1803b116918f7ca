#include "lib/ipc/handler/user_info.h"

#include "lib/ipc/log.h"
#include "lib/utils/critical_section.h"

namespace z7::ipc::handler {

base::Result<user::UserCtx> UserInfoStore::getUserInfo(const std::string& username) {
  Log().Info("getUserInfo: {}", username);
  // Held only for the two reads: a sign-in never waits on the section across a cloud wait.
  utils::CriticalSection section(db_critical_, "db.DBCritical", Log());
  if (!section) return base::Unexpected(section.error());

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
