#include "lib/user/platform/account_platform.h"
#include "lib/user/platform/user_platform.h"

namespace z7::user::platform {

std::unique_ptr<UserInterface> MakeAccountPlatform(const utils::SystemRoot& root) {
  return std::make_unique<UserPlatform>(root);
}

}  // namespace z7::user::platform
