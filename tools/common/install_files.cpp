#include "tools/common/install_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "lib/utils/files.h"

namespace z7::tools {
namespace {

base::Result<void> SyncFolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, "open folder " + folder));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return base::Unexpected(base::Error::FromErrno(err, "flush folder " + folder));
  return {};
}

}  // namespace

base::Result<std::string> MakeFolders(const std::string& path, mode_t mode) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  const std::string uppermost = missing.empty() ? std::string() : missing.back().string();
  auto fail = [&](base::Error error) -> base::Result<std::string> {
    if (!uppermost.empty()) std::filesystem::remove_all(uppermost, ec);
    return base::Unexpected(std::move(error));
  };
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return fail(base::Error::FromErrno(errno, "create folder " + it->string()));
    }
    ::chmod(it->c_str(), mode);  // mkdir's mode went through the umask
  }
  if (::chmod(path.c_str(), mode) != 0) return fail(base::Error::FromErrno(errno, fmt::format("chmod {:o} {}", mode, path)));
  return uppermost;
}

std::string StagingPath(const std::string& path) { return path + ".setup-new"; }

base::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string staged = StagingPath(path);
  ::unlink(staged.c_str());  // a leftover of an interrupted run
  auto written = utils::WriteFile(staged, bytes, utils::kWriteWholeFile, mode);
  if (written && ::chmod(staged.c_str(), mode) != 0) {
    written = base::Unexpected(base::Error::FromErrno(errno, fmt::format("chmod {:o} {}", mode, staged)));
  }
  if (!written) {
    ::unlink(staged.c_str());
    return written;
  }
  return CommitStaged(staged, path);
}

base::Result<void> CommitStaged(const std::string& staged, const std::string& path) {
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("rename {} to {}", staged, path)));
  }
  return SyncFolderOf(path);
}

}  // namespace z7::tools
