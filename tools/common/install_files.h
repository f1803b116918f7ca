// How the companion tools write: folders with an exact mode whatever the umask, and files
// replaced so that readers see the old content or the new, never a part (the new content is
// written beside the file under a name nobody can guess and renamed over it). Nothing here
// follows a link that someone else may have planted.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::tools {

// Creates the folder and every missing folder above it with `mode`; an existing folder keeps
// its mode unless it is `path` itself, which is given `mode` (a link there is refused). Returns the uppermost folder it
// created (empty when `path` existed); on failure it removes what it created.
base::Result<std::string> MakeFolders(const std::string& path, mode_t mode);

// A fresh name beside `path` for new content before the rename: "<path>.setup-new-" and 12
// random hexadecimal digits.
std::string StagingPath(const std::string& path);

// Writes `bytes` with `mode` (exactly, whatever the umask) to a new file created at a fresh
// staging path (O_EXCL|O_NOFOLLOW), flushed, then renames it over `path` and flushes the folder.
// Nothing is left at the staging path.
base::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Renames a staged file over `path` and flushes the folder.
base::Result<void> CommitStaged(const std::string& staged, const std::string& path);

}  // namespace z7::tools
