// The system root and the data folder of a test's root folder, as the agent's parts are given
// them.
#pragma once

#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"
#include "test/support/root_folder.h"

namespace z7::testing {

inline utils::SystemRoot SystemRootOf(const RootFolder& root) { return utils::SystemRoot::At(root.path()).value(); }
inline utils::DataFolder DataFolderOf(const RootFolder& root) {
  return utils::DataFolder::Of(SystemRootOf(root)).value();
}

}  // namespace z7::testing
