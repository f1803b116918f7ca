/*
 * Binds both stores to one root's data folder and opens them in sequence, stopping at the first
 * failure.
 */
#include "test/support/user_stores.h"

#include <filesystem>
#include <string>

#include "test/support/system_root_of.h"

namespace z7::testing {

// Only a reference to the root is kept, so it must outlive this object. Members initialise in
// declaration order, which has settings ready for verifier_db.
UserStores::UserStores(const RootFolder& root)
    : root(root),
      settings(DataFolderOf(root)),
      random_db(DataFolderOf(root)),
      verifier_db(settings, DataFolderOf(root)) {}

base::Result<void> UserStores::Open(std::string key) {
  root.MakeDataFolder();
  std::filesystem::create_directories(root.DataPath("data"));
  // The key must be set before the verifier store is opened with it.
  if (auto set = random_key.Set(key); !set) return base::Unexpected(base::Errorf("random key ({})", set.error()));
  if (auto opened = random_db.Init(); !opened) {
    return base::Unexpected(base::Errorf("random-key store ({})", opened.error()));
  }
  if (auto opened = verifier_db.InitWithPath(random_key, verifier_db.path()); !opened) {
    return base::Unexpected(base::Errorf("verifier store ({})", opened.error()));
  }
  return {};
}

}  // namespace z7::testing
