// The account platform of the system the agent runs on, as the composition root makes it.
#pragma once

#include <memory>

#include "lib/user/user_interface.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

// The local accounts, groups and sessions of the system under `root`.
std::unique_ptr<UserInterface> MakeAccountPlatform(const utils::SystemRoot& root);

}  // namespace z7::user::platform
