#include "test/support/temp_root.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/utils/app_data.h"
#include "test/support/test_platform.h"

namespace z7::testing {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  path_ = MakeTempFolder("z7root").generic_string();
  SetEnv("VELMZ7IA_ROOT", path_);
}

TempRoot::~TempRoot() {
  UnsetEnv("VELMZ7IA_ROOT");
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempRoot::Path(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string TempRoot::DataFolder() const {
  return Path(std::string(utils::kAppDataInRoot) + "/" + std::string(utils::kDataFolderInAppData));
}

void TempRoot::MakeDataFolder() const { fs::create_directories(DataFolder() + "/log"); }

void TempRoot::WriteData(std::string_view name, std::string_view content) const {
  Write(DataFolder().substr(path_.size() + 1) + "/" + std::string(name), content);
}

void TempRoot::Write(std::string_view relative, std::string_view content) const {
  const fs::path file = Path(relative);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

bool Exists(const std::string& path) { return fs::exists(path); }

}  // namespace z7::testing
