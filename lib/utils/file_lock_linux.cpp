// Lock files on Linux: an open-file-description lock (F_OFD_SETLK) on byte 0. Closing the
// descriptor releases it. Because Linux lets a lock file be deleted while another process
// has it open, a lock is only ours once the locked file is still the one at the path.
#include "lib/utils/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "lib/utils/log.h"

namespace z7::utils {
namespace {

using namespace std::chrono_literals;

// How long to wait between two attempts on a lock held by someone else: short at first,
// longer while the wait goes on.
constexpr auto kFirstRetryDelay = 1ms;
constexpr auto kLongestRetryDelay = 20ms;

enum class Attempt { kTaken, kBusy, kStale };

// One lock request; with `block` it waits for the lock however long that takes.
base::Result<Attempt> TryLockOnce(int fd, const std::string& path, bool block) {
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  int result;
  do {
    result = ::fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &request);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (!block && (errno == EAGAIN || errno == EACCES)) return Attempt::kBusy;
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("lock {}", path)));
  }
  // The previous holder deletes the file before it lets go; if that happened, ours is an
  // orphan and the lock must be taken again on the file now at the path.
  struct stat held {
  }, current{};
  if (::fstat(fd, &held) != 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("stat {}", path)));
  if (::stat(path.c_str(), &current) != 0) {
    if (errno == ENOENT) return Attempt::kStale;
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("stat {}", path)));
  }
  return held.st_dev == current.st_dev && held.st_ino == current.st_ino ? Attempt::kTaken : Attempt::kStale;
}

}  // namespace

const base::Error& ErrFileLocked() {
  static const base::Error error("file lock is locked");
  return error;
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, base::Deadline deadline) {
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetryDelay);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
    for (;;) {
      auto attempt = TryLockOnce(fd, path, deadline.is_never());
      if (!attempt) {
        ::close(fd);
        return base::Unexpected(attempt.error());
      }
      if (*attempt == Attempt::kTaken) return FileLock(path, fd);
      if (*attempt == Attempt::kStale) break;  // reopen the file now at the path
      if (deadline.Passed()) {
        ::close(fd);
        return base::Unexpected(ErrFileLocked());
      }
      std::this_thread::sleep_for(std::min(delay, deadline.Remaining()));
      delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kLongestRetryDelay);
    }
    ::close(fd);
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(handle_);
}

base::Result<void> FileLock::Release() {
  if (handle_ < 0) return {};
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    Log().Warn("Remove file lock: {}", base::Error::FromErrno(errno, fmt::format("remove {}", path_)));
  }
  const int fd = std::exchange(handle_, -1);
  if (::close(fd) != 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("close {}", path_)));
  return {};
}

}  // namespace z7::utils
