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
#include "lib/utils/config_manager.h"
#include "test/support/root_folder.h"

namespace z7::testing {

struct UserStores {
  // The stores of `root`, not yet opened.
  explicit UserStores(const RootFolder& root);

  // Makes the data folder and its "data" folder, then opens both stores; the first failure,
  // naming the store.
  base::Result<void> Open(std::string key = std::string(32, 'r'));

  const RootFolder& root;
  crypto::Protector random_key;
  // The configuration of the root, where the verifier store reads its protection mode.
  utils::ConfigManager settings;
  db::randomDb random_db;
  db::verifierDb verifier_db;
};

}  // namespace z7::testing
