#include "tools/common/install_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"

namespace z7::tools {
namespace {

// A staged name nobody can guess: a folder the tools write into may be open to other users
// (an enrolment file in /tmp), who could otherwise plant a link there.
constexpr int kStagingAttempts = 16;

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

// Sets the mode of the folder itself, never of what a link at its name points to.
base::Result<void> ChmodFolder(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open folder {}", path)));
  const int changed = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (changed != 0) return base::Unexpected(base::Error::FromErrno(err, fmt::format("chmod {:o} {}", mode, path)));
  return {};
}

// Writes `bytes` to the open file, gives it `mode` and flushes it; closes it in every case.
base::Result<void> FillAndClose(int fd, const std::string& name, std::string_view bytes, mode_t mode) {
  base::Result<void> result;
  if (const int err = base::WriteAll(fd, bytes); err != 0) {
    result = base::Unexpected(base::Error::FromErrno(err, fmt::format("write {}", name)));
  } else if (::fchmod(fd, mode) != 0) {
    result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("chmod {:o} {}", mode, name)));
  } else if (::fsync(fd) != 0) {
    result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("flush {}", name)));
  }
  ::close(fd);
  return result;
}

}  // namespace

base::Result<std::string> MakeFolders(const std::string& path, mode_t mode) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
       p = p.parent_path()) {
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
    (void)ChmodFolder(it->string(), mode);  // mkdir's mode went through the umask
  }
  if (auto changed = ChmodFolder(path, mode); !changed) return fail(changed.error());
  return uppermost;
}

std::string StagingPath(const std::string& path) {
  std::array<std::uint8_t, 6> bits{};
  // getrandom on a few bytes does not fail once the pool is ready; a short read leaves zeros,
  // which O_EXCL turns into a retry rather than a shared name.
  (void)::getrandom(bits.data(), bits.size(), 0);
  return fmt::format("{}.setup-new-{}", path, base::HexEncode(bits));
}

base::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    const std::string staged = StagingPath(path);
    // O_EXCL|O_NOFOLLOW: a new file of our own, never one that a link at that name points to.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("create {}", staged)));
    if (auto filled = FillAndClose(fd, staged, bytes, mode); !filled) {
      ::unlink(staged.c_str());
      return filled;
    }
    return CommitStaged(staged, path);
  }
  return base::Unexpected(base::Error(fmt::format("create a new file beside {}: every name tried was taken", path)));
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
