/*
 * Ties a fresh folder to a process-wide environment variable for the object's lifetime and reads
 * files back for assertions.
 */
#include "test/support/temp_root.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/support/test_platform.h"

namespace z7::testing {

namespace fs = std::filesystem;

TempRoot::TempRoot() : RootFolder(MakeTempFolder("z7root").generic_string()) { SetEnv("VELMZ7IA_ROOT", path()); }

TempRoot::~TempRoot() {
  UnsetEnv("VELMZ7IA_ROOT");
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path(), ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

bool Exists(const std::string& path) { return fs::exists(path); }

}  // namespace z7::testing
