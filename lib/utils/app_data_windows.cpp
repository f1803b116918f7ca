// The common application-data folder is the known folder ProgramData, unless the system root
// is a folder of its own (a test's or a demo's): then it is that root's ProgramData folder.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>

#include "lib/utils/app_data.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

base::Result<std::string> CommonAppDataFolder(const SystemRoot& root) {
  if (root.dir() != "/") return root.Path(kAppDataInRoot);
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  if (FAILED(result)) {
    ::CoTaskMemFree(path);
    return base::Unexpected(base::Errorf("SHGetKnownFolderPath(FOLDERID_ProgramData) failed with 0x{:08x}",
                                         static_cast<unsigned long>(result)));
  }
  std::string folder = std::filesystem::path(path).generic_string();
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace z7::utils
