// Access entries added to a file's POSIX access list, so that a named local account may read
// or write a file the service owns.
#pragma once

#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::crypto {

// Rights granted to one account, named as in the passwd file of the system root.
struct AccessEntry {
  std::string account;
  bool read = false;
  bool write = false;
  bool execute = false;
};

// Grants each entry's rights to its account on the file: an existing entry of the account
// gains the rights, otherwise a new one is added; the mask is recomputed so the rights take
// effect. With `replace` the named entries already on the file are dropped first (the
// owner, group and other entries stay, as the file's mode has them); without it they are
// kept. POSIX access lists are copied from the parent folder's default list when a file is
// made, not linked to it, so there is nothing inherited to keep or block afterwards. The file
// is unchanged when the call fails (an unknown account, a file system without access lists).
// The accounts are those of the system under `root`.
base::Result<void> ApplyACL(const utils::SystemRoot& root, const std::string& path, bool replace,
                            std::span<const AccessEntry> entries);

}  // namespace z7::crypto
