#include "lib/utils/system_lock.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/base/signal.h"
#include "lib/utils/files.h"
#include "lib/utils/log.h"
#include "lib/utils/service_abort.h"

namespace z7::utils {
namespace {

// `name` in the data folder, or the bare name (in the current directory) when the data folder
// does not exist.
std::string LockPath(const std::string& name) {
  auto folder = GetDataFolder();
  if (!folder) {
    Log().Error("getLockPath: {}", folder.error());
    return name;
  }
  struct stat info {};
  if (::stat(folder->c_str(), &info) != 0) {
    if (errno != ENOENT) Log().Error("getLockPath: {}", base::Error::FromErrno(errno, fmt::format("stat {}", *folder)));
    return name;
  }
  return *folder + "/" + name;
}

}  // namespace

SystemLock SystemLock::InDataFolder(std::string name) { return SystemLock(std::move(name), true); }

std::string SystemLock::filename() const { return in_data_folder_ ? LockPath(filename_) : filename_; }

base::Result<void> SystemLock::Lock() {
  m_.Lock();
  return LockUntil(base::Deadline::Never());
}

base::Result<void> SystemLock::TryLock(std::chrono::milliseconds timeout) {
  const base::Deadline deadline = base::Deadline::In(timeout);
  if (!m_.TryLock(deadline)) return base::Unexpected(ErrFileLocked());
  if (deadline.Passed()) {
    m_.Unlock();
    return base::Unexpected(ErrFileLocked());
  }
  return LockUntil(deadline);
}

// Called with m_ held; releases it again on failure.
base::Result<void> SystemLock::LockUntil(base::Deadline deadline) {
  auto lock = FileLock::Acquire(filename(), deadline);
  if (!lock) {
    m_.Unlock();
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
  m_.Unlock();
  return result;
}

SystemLock newSystemLock(const std::string& name) { return SystemLock(LockPath(name)); }

base::Result<void> EnterCritical(ISystemLock& section, std::chrono::milliseconds timeout, const base::Signal& abort) {
  if (timeout.count() < 0) return section.Lock();
  const long long attempts = timeout / kCriticalAttempt + 1;
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    if (abort.Fired()) return base::Unexpected(ErrServiceAborted());
    auto locked = section.TryLock(kCriticalAttempt);
    if (locked) return locked;
    if (!locked.error().Is(ErrFileLocked())) return locked;
  }
  return base::Unexpected(ErrFileLocked());
}

base::Result<void> LeaveCritical(ISystemLock& section) { return section.Unlock(); }

}  // namespace z7::utils
