#include "lib/utils/system_lock.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/base/signal.h"
#include "lib/utils/log.h"
#include "lib/utils/service_abort.h"

namespace z7::utils {
namespace {

// `name` in `folder`, or the bare name (in the current directory) when the folder does not
// exist.
std::string LockPath(const DataFolder& folder, const std::string& name) {
  struct stat info {};
  if (::stat(folder.dir().c_str(), &info) != 0) {
    if (errno != ENOENT) {
      Log().Error("getLockPath: {}", base::Error::FromErrno(errno, fmt::format("stat {}", folder.dir())));
    }
    return name;
  }
  return folder.Path(name);
}

}  // namespace

SystemLock SystemLock::InDataFolder(const DataFolder& folder, std::string name) {
  return SystemLock(std::move(name), folder);
}

std::string SystemLock::filename() const { return folder_ ? LockPath(*folder_, filename_) : filename_; }

base::Result<void> SystemLock::Lock() {
  mu_.Lock();
  return LockUntil(base::Deadline::Never());
}

base::Result<void> SystemLock::TryLock(std::chrono::milliseconds timeout) {
  const base::Deadline deadline = base::Deadline::In(timeout);
  if (!mu_.TryLock(deadline)) return base::Unexpected(ErrFileLocked());
  if (deadline.Passed()) {
    mu_.Unlock();
    return base::Unexpected(ErrFileLocked());
  }
  return LockUntil(deadline);
}

// Called with mu_ held; releases it again on failure.
base::Result<void> SystemLock::LockUntil(base::Deadline deadline) {
  auto lock = FileLock::Acquire(filename(), deadline);
  if (!lock) {
    mu_.Unlock();
    return base::Unexpected(lock.error());
  }
  handle_.emplace(std::move(*lock));
  return {};
}

base::Result<void> SystemLock::Unlock() {
  base::Result<void> result;
  if (handle_) {
    result = handle_->Release();
    handle_.reset();
  }
  mu_.Unlock();
  return result;
}

SystemLock newSystemLock(const DataFolder& folder, const std::string& name) {
  return SystemLock(LockPath(folder, name));
}

base::Result<void> EnterCritical(ISystemLock& section, std::chrono::milliseconds timeout, const base::Signal& abort) {
  if (timeout.count() < 0) return section.Lock();
  // 5000 ms gives 11 attempts, 1000 ms gives 3, and 0 still gives one.
  const long long attempts = timeout / kCriticalAttempt + 1;
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    if (abort.Fired()) return base::Unexpected(ErrServiceAborted());
    auto locked = section.TryLock(kCriticalAttempt);
    if (locked) return locked;
    // Only a held lock is worth another attempt; other errors, such as a missing folder, are
    // returned at once.
    if (!locked.error().Is(ErrFileLocked())) return locked;
  }
  return base::Unexpected(ErrFileLocked());
}

base::Result<void> LeaveCritical(ISystemLock& section) { return section.Unlock(); }

}  // namespace z7::utils
