/*
 * Resolves a path under the system root and returns it with the file's whole content; a read error
 * passes through unchanged.
 */
#include "lib/system/root_file.h"

#include "lib/base/fd_io.h"

namespace z7::system {

base::Result<RootFile> ReadRootFile(const utils::SystemRoot& root, std::string_view relative) {
  std::string path = root.Path(relative);
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(content.error());
  return RootFile{std::move(path), std::move(*content)};
}

}  // namespace z7::system
