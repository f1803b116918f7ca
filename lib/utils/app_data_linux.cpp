#include "lib/utils/app_data.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

base::Result<std::string> CommonAppDataFolder() { return RootPath(kAppDataInRoot); }

}  // namespace z7::utils
