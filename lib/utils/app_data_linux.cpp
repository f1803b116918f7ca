/*
 * Joins a fixed folder to whatever root it is given, with no system query.
 */
#include "lib/utils/app_data.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

base::Result<std::string> CommonAppDataFolder(const SystemRoot& root) { return root.Path(kAppDataInRoot); }

}  // namespace z7::utils
