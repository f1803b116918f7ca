// The machine-wide application-data folder, which holds the agent's data folder. Under a
// system root (tests, demos) it is a fixed folder of that root, laid out as on the platform.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

#ifdef _WIN32
inline constexpr std::string_view kAppDataInRoot = "ProgramData";
#else
inline constexpr std::string_view kAppDataInRoot = "var/lib";
#endif
inline constexpr std::string_view kDataFolderInAppData = "Velmoran/Z7IdentityAgent";

// The common application-data folder of `root`, forward slashes between its folders.
base::Result<std::string> CommonAppDataFolder(const SystemRoot& root);

}  // namespace z7::utils
