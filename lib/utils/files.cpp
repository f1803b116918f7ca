#include "lib/utils/files.h"

#include <unistd.h>

#include <cerrno>

#include "lib/utils/system_root.h"

namespace z7::utils {

namespace {
constexpr std::string_view kDataFolder = "var/lib/Velmoran/Z7IdentityAgent";

}  // namespace

base::Result<std::string> GetDataFolder(std::string_view name) {
  auto folder = RootPath(kDataFolder);
  if (!folder) return base::Unexpected(base::Errorf("unable to find program data path ({})", folder.error()));
  if (name.empty()) return folder;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return *folder + "/" + std::string(name);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Unexpected(base::Error::FromErrno(err, fmt::format("read {}", path)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

base::Result<void> WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Unexpected(
        base::Errorf("Failed to open file '{}' ({})", path, base::Error::FromErrno(errno, fmt::format("open {}", path))));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const base::Error cause = base::Error::FromErrno(errno, fmt::format("write {}", path));
      ::close(fd);
      return base::Unexpected(base::Errorf("Failed to write file '{}' ({})", path, cause));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  base::Result<void> synced;
  if (::fsync(fd) != 0) synced = base::Unexpected(base::Error::FromErrno(errno, fmt::format("sync {}", path)));
  ::close(fd);  // the data is on disk; a close error changes nothing
  return synced;
}

}  // namespace z7::utils
