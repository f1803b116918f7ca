/*
 * Builds the folder's path from the root's application-data folder and resolves names below it by
 * joining strings, without touching the disk.
 */
#include "lib/utils/data_folder.h"

#include "lib/utils/app_data.h"

namespace z7::utils {

base::Result<DataFolder> DataFolder::Of(const SystemRoot& root) {
  auto app_data = CommonAppDataFolder(root);
  if (!app_data) return base::Unexpected(base::Errorf("unable to find program data path ({})", app_data.error()));
  return DataFolder(root, *app_data + "/" + std::string(kDataFolderInAppData));
}

std::string DataFolder::Path(std::string_view name) const {
  if (name.empty()) return dir_;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // With leading slashes gone, "//a/b" gives dir_ + "/a/b"; a bare "/" gives dir_ with a trailing
  // slash, unlike the empty name.
  return dir_ + "/" + std::string(name);
}

}  // namespace z7::utils
