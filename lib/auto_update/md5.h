// The checksum the cloud gives for an installer package.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace z7::auto_update {

// MD5 of the whole file as 32 lower-case hexadecimal digits. Only regular files are read:
// anything else (a folder, a pipe, a device) fails without being opened for reading.
base::Result<std::string> getMd5(const std::string& path);

}  // namespace z7::auto_update
