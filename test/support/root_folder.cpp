/*
 * Turns names relative to a stored root into full paths and writes files there, with data-folder
 * files going through the same Write as the rest.
 */
#include "test/support/root_folder.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lib/utils/app_data.h"

namespace z7::testing {

namespace fs = std::filesystem;

std::string RootFolder::Path(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string RootFolder::DataFolder() const {
  return Path(std::string(utils::kAppDataInRoot) + "/" + std::string(utils::kDataFolderInAppData));
}

void RootFolder::MakeDataFolder() const { fs::create_directories(DataFolder() + "/log"); }

void RootFolder::WriteData(std::string_view name, std::string_view content) const {
  // Write puts the root in front again, so the root and its slash are cut off first: with path_
  // "/tmp/r", 7 characters go.
  Write(DataFolder().substr(path_.size() + 1) + "/" + std::string(name), content);
}

void RootFolder::Write(std::string_view relative, std::string_view content) const {
  const fs::path file = Path(relative);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace z7::testing
