// Whether a file is stored encrypted by the file system.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace z7::crypto {

// True when the file system encrypts the file (fscrypt on Linux). A file system that keeps no
// such attribute counts as not encrypting; other failures of the query are returned.
base::Result<bool> IsEncrypted(const std::string& path);

}  // namespace z7::crypto
