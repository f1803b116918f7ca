#include "lib/utils/files.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lib/base/fd_io.h"

namespace z7::utils {

base::Result<void> WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t mode, Flush flush) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Unexpected(base::Errorf("Failed to open file '{}' ({})", path,
                                         base::Error::FromErrno(errno, fmt::format("open {}", path))));
  }
  if (const int err = base::WriteAll(fd, bytes); err != 0) {
    ::close(fd);
    return base::Unexpected(base::Errorf("Failed to write file '{}' ({})", path,
                                         base::Error::FromErrno(err, fmt::format("write {}", path))));
  }
  base::Result<void> synced;
  if (flush == Flush::kToDisk && ::fsync(fd) != 0)
    synced = base::Unexpected(base::Error::FromErrno(errno, fmt::format("sync {}", path)));
  ::close(fd);  // the data is on disk; a close error changes nothing
  return synced;
}

base::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string next = path + ".new";
  if (auto written = WriteFile(next, bytes, kWriteWholeFile, mode); !written) return written;
  std::error_code moved;
  std::filesystem::rename(next, path, moved);  // replaces an existing file on Windows too
  if (moved) return base::Unexpected(base::Errorf("rename {} to {}: {}", next, path, moved.message()));
  return {};
}

}  // namespace z7::utils
