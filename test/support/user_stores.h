// The directory users' two stores under a test root, as the agent keeps them: the random-key
// store "random.db" in the data folder and the verifier store "data/verifier.db", keyed with the
// device's random key (a fixed one unless given). The root's etc/passwd must hold the service
// account, whom the verifier store's access list names.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/crypto/protector.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "test/support/temp_root.h"

namespace z7::testing {

struct UserStores {
  // Makes the data folder and its "data" folder, then opens both stores; the first failure,
  // naming the store.
  base::Result<void> Open(const TempRoot& root, std::string key = std::string(32, 'r'));

  crypto::Protector random_key;
  // The configuration of the root, where the verifier store reads its protection mode.
  utils::ConfigManager settings;
  db::randomDb random_db;
  db::verifierDb verifier_db{settings};
};

}  // namespace z7::testing
