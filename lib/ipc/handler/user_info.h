// The local look-up of a user for the sign-in handshake when the directory does not answer:
// the user's row in the random-key store by name, then the user's record in the verifier
// store by that row's identifier, both read under the database section.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/system_lock.h"

namespace z7::ipc::handler {

class UserInfoStore {
 public:
  // The section is not waited for once `abort` (the service's stop) fires.
  UserInfoStore(db::randomDb& random_db, db::verifierDb& verifier_db, utils::ISystemLock& db_critical,
                const base::Signal& abort)
      : random_db_(random_db), verifier_db_(verifier_db), db_critical_(db_critical), abort_(abort) {}

  base::Result<user::UserCtx> getUserInfo(const std::string& username);

 private:
  db::randomDb& random_db_;
  db::verifierDb& verifier_db_;
  utils::ISystemLock& db_critical_;
  const base::Signal& abort_;
};

}  // namespace z7::ipc::handler
