#include "test/support/test_platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <random>
#include <stdexcept>

namespace z7::testing {
namespace {

// Descriptors of the test programs are binary, as on POSIX: tests that point standard error
// at a file compare its bytes.
const bool kBinaryDescriptors = [] {
  _fmode = _O_BINARY;
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  return true;
}();

}  // namespace

void SetEnv(const std::string& name, const std::string& value) {
  // An empty value would remove the variable: Windows' C library cannot hold an empty one, so
  // tests of "set but empty" see it unset there.
  ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

std::filesystem::path ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw std::runtime_error("GetModuleFileNameW failed: " + std::to_string(::GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string PagePermissions(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_COMMIT) return "unmapped";
  switch (info.Protect & 0xff) {
    case PAGE_READONLY:
      return "r--";
    case PAGE_READWRITE:
      return "rw-";
    case PAGE_NOACCESS:
      return "---";
    default:
      return "other";
  }
}

std::filesystem::path MakeTempFolder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = std::filesystem::temp_directory_path() / (prefix + "." + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(folder, ec)) return folder.generic_string();
  }
  throw std::runtime_error("no new folder named " + prefix + ".* in " +
                           std::filesystem::temp_directory_path().string());
}

}  // namespace z7::testing
