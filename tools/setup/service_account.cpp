/*
 * Creates the service account once and leaves an existing one alone. It looks for the account,
 * then for a group of the same name, and builds from that the arguments of a single useradd call
 * under the system root. A failed read ends it before useradd runs, so unreadable files are not
 * taken for a missing account.
 */
#include "tools/setup/service_account.h"

#include <string>
#include <vector>

#include "lib/identity/identity.h"
#include "lib/db/verifier_db.h"
#include "lib/user/platform/account_files_linux.h"
#include "lib/user/platform/shadow_tool_linux.h"
#include "tools/common/installation.h"

namespace z7::tools {

base::Result<bool> EnsureServiceAccount(const utils::SystemRoot& root) {
  auto exists = ServiceAccountExists(root);
  if (!exists) return base::Unexpected(base::Errorf("cannot read the accounts ({})", exists.error()));
  if (*exists) return false;

  const std::string name(identity::kServiceAccount);
  std::vector<std::string> args{"--system", "--no-create-home",  "--home-dir", "/nonexistent",
                                "--shell",  "/usr/sbin/nologin", "--comment",  "Velmoran Z7 Identity Agent"};
  // A group of the same name left behind by an earlier installation becomes the account's group.
  auto group = user::platform::FindGroup(root, name);
  if (!group) return base::Unexpected(base::Errorf("cannot read the groups ({})", group.error()));
  // useradd refuses --user-group when that group exists, so an existing one is named with --gid
  // instead.
  if (group->has_value()) {
    args.insert(args.end(), {"--gid", name});
  } else {
    args.push_back("--user-group");
  }
  args.push_back(name);
  if (auto added = user::platform::RunShadowTool(root, std::string(user::platform::kDefaultToolDir), "useradd", args);
      !added) {
    return base::Unexpected(base::Errorf("cannot create the service account {} ({})", name, added.error()));
  }
  return true;
}

}  // namespace z7::tools
