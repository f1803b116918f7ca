#include "lib/utils/system_root.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace z7::utils {

base::Result<std::string> SystemRoot() {
  const char* value = std::getenv(kSystemRootVariable);
  std::string root = (value == nullptr || *value == '\0') ? "/" : value;
  if (root.front() != '/') {
    std::error_code ec;
    root = std::filesystem::absolute(root, ec).string();
    if (ec) return base::Unexpected(base::Error::FromErrno(ec.value(), fmt::format("resolve {}", value)));
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

base::Result<std::string> RootPath(std::string_view relative) {
  auto root = SystemRoot();
  if (!root) return root;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (root->back() != '/') root->push_back('/');
  root->append(relative);
  return root;
}

}  // namespace z7::utils
