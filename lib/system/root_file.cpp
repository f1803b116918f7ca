#include "lib/system/root_file.h"

#include "lib/base/fd_io.h"
#include "lib/utils/system_root.h"

namespace z7::system {

base::Result<RootFile> ReadRootFile(std::string_view relative) {
  auto path = utils::RootPath(relative);
  if (!path) return base::Unexpected(path.error());
  auto content = base::ReadWholeFile(*path);
  if (!content) return base::Unexpected(content.error());
  return RootFile{std::move(*path), std::move(*content)};
}

}  // namespace z7::system
