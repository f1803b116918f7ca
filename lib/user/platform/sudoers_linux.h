// The agent's own drop-in of sudo rules: one rule for each user whose directory privilege lets
// it run sudo without its password ("administrator"). The file is written whole, checked by
// visudo before it takes effect, and no other sudoers file is ever touched.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

// The drop-in, relative to the system root. sudo reads the folder's files whose names hold no
// dot, so the file being written (".velmz7ia.new") is never read half-done.
inline constexpr std::string_view kSudoersDropIn = "etc/sudoers.d/velmz7ia";

// The drop-in's rule for one user.
std::string SudoersRule(std::string_view name);

class SudoersDropIn {
 public:
  // `visudo` checks a new file before it replaces the old one.
  SudoersDropIn(utils::SystemRoot root, std::string visudo);

  // Whether the drop-in holds the user's rule.
  base::Result<bool> Lists(const std::string& name) const;
  // Adds or removes the user's rule; nothing is written when it is already so. A drop-in
  // without rules is removed.
  base::Result<void> Set(const std::string& name, bool listed);
  // Moves the user's rule, if the drop-in holds one, to the account's new name.
  base::Result<void> Rename(const std::string& old_name, const std::string& new_name);

 private:
  // The users whose rules the drop-in holds; none when there is no drop-in.
  base::Result<std::set<std::string>> Read() const;
  base::Result<void> Write(const std::set<std::string>& names) const;

  const utils::SystemRoot root_;
  const std::string visudo_;
};

}  // namespace z7::user::platform
