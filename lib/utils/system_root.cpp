/*
 * Normalizes the root directory to an absolute path and joins operating system paths onto it;
 * `Path` relies on `dir_` never being empty when it looks at the last character.
 */
#include "lib/utils/system_root.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace z7::utils {

base::Result<SystemRoot> SystemRoot::FromProcess() {
  const char* value = std::getenv(kSystemRootVariable);
  return At(value == nullptr ? "" : value);
}

base::Result<SystemRoot> SystemRoot::At(std::string_view dir) {
  std::string root = dir.empty() ? "/" : std::string(dir);
  if (root.front() != '/') {
    std::error_code ec;
    root = std::filesystem::absolute(root, ec).string();
    if (ec) return base::Unexpected(base::Error::FromErrno(ec.value(), fmt::format("resolve {}", dir)));
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return SystemRoot(std::move(root));
}

// Leading slashes are dropped, so "/etc/x" and "etc/x" under "/srv/tree" both give
// "/srv/tree/etc/x".
std::string SystemRoot::Path(std::string_view relative) const {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string path = dir_;
  if (path.back() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

}  // namespace z7::utils
