// The agent's data folder: Velmoran/Z7IdentityAgent in the common application-data folder of a
// system root. The process makes one from its root where it starts and gives it to the parts
// that keep files there; a test makes one for a root of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

class DataFolder {
 public:
  // The data folder of `root`; nothing is created.
  static base::Result<DataFolder> Of(const SystemRoot& root);

  // The folder, forward slashes between its folders.
  const std::string& dir() const { return dir_; }
  // The system the folder is on: the root it was made from.
  const SystemRoot& root() const { return root_; }
  // The path of `name` inside the folder (the folder itself for an empty name); forward
  // slashes in the name separate folders.
  std::string Path(std::string_view name) const;

 private:
  DataFolder(SystemRoot root, std::string dir) : root_(std::move(root)), dir_(std::move(dir)) {}
  SystemRoot root_;
  std::string dir_;
};

}  // namespace z7::utils
