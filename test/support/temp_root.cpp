#include "test/support/temp_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace z7::testing {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  std::string pattern = (fs::temp_directory_path() / "z7root.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
  ::setenv("VELMZ7IA_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  ::unsetenv("VELMZ7IA_ROOT");
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempRoot::Path(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string TempRoot::DataFolder() const { return Path("var/lib/Velmoran/Z7IdentityAgent"); }

void TempRoot::MakeDataFolder() const { fs::create_directories(DataFolder() + "/log"); }

void TempRoot::WriteData(std::string_view name, std::string_view content) const {
  Write("var/lib/Velmoran/Z7IdentityAgent/" + std::string(name), content);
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
