// Who besides a file's owner may read or write it, from its POSIX access list: the mode's
// group bits cannot say, since with named entries present they show the list's mask.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace z7::tools {

struct Grant {
  std::string who;  // "user 1001", "group 0", "other"
  bool read = false;
  bool write = false;
};

// The entries other than the owner's, and other than named users in `trusted`, that may read
// or write the file (`secret`) or write it (otherwise), with the rights the mask leaves them.
// Execute rights are left out: none of the agent's files is run.
base::Result<std::vector<Grant>> OpenTo(const std::string& path, const std::vector<uid_t>& trusted, bool secret);

}  // namespace z7::tools
