#include "test/support/user_stores.h"

#include <filesystem>
#include <string>

namespace z7::testing {

base::Result<void> UserStores::Open(const TempRoot& root, std::string key) {
  root.MakeDataFolder();
  std::filesystem::create_directories(root.DataPath("data"));
  if (auto set = random_key.Set(key); !set) return base::Unexpected(base::Errorf("random key ({})", set.error()));
  if (auto opened = random_db.InitWithPath(root.DataPath("random.db")); !opened) {
    return base::Unexpected(base::Errorf("random-key store ({})", opened.error()));
  }
  if (auto opened = verifier_db.InitWithPath(random_key, root.DataPath("data/verifier.db")); !opened) {
    return base::Unexpected(base::Errorf("verifier store ({})", opened.error()));
  }
  return {};
}

}  // namespace z7::testing
