// Whether an account name is among a list, compared as the account platform compares names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/user/user_interface.h"

namespace z7::handler {

bool exists(user::UserInterface& accounts, std::string_view name, const std::vector<std::string>& names);

}  // namespace z7::handler
