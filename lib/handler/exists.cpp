/*
 * Looks for a name by asking the account platform about each entry until one matches; an empty
 * list gives false.
 */
#include "lib/handler/exists.h"

#include <algorithm>

namespace z7::handler {

bool exists(user::UserInterface& accounts, std::string_view name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& other) { return accounts.SameUsername(name, other); });
}

}  // namespace z7::handler
