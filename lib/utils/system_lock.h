// Cross-process critical sections: a process-local mutex that orders this process's threads
// plus an exclusive lock on a lock file in the data folder that orders processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/base/timed_mutex.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/file_lock.h"

namespace z7::utils {

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual base::Result<void> Lock() = 0;
  virtual base::Result<void> TryLock(std::chrono::milliseconds timeout) = 0;
  virtual base::Result<void> Unlock() = 0;
};

class SystemLock : public ISystemLock {
 public:
  // A section on this lock file.
  explicit SystemLock(std::string filename) : filename_(std::move(filename)) {}
  // A section whose lock file is `name` in `folder`, looked for at each entry as newSystemLock
  // looks for it once: the process's sections, whose folder setup may make while they exist.
  static SystemLock InDataFolder(const DataFolder& folder, std::string name);

  // Takes the mutex and then the file lock, both without a time limit.
  base::Result<void> Lock() override;
  // Takes both before the time-out ends, or fails with ErrFileLocked.
  base::Result<void> TryLock(std::chrono::milliseconds timeout) override;
  // Deletes the lock file and releases both locks; releasing the mutex happens in any case.
  base::Result<void> Unlock() override;

  // The lock file the next entry takes.
  std::string filename() const;

 private:
  SystemLock(std::string name, DataFolder folder) : filename_(std::move(name)), folder_(std::move(folder)) {}
  base::Result<void> LockUntil(base::Deadline deadline);

  const std::string filename_;  // the bare name when there is a folder_
  const std::optional<DataFolder> folder_;
  std::optional<FileLock> handle_;  // held file lock; guarded by mu_
  base::TimedMutex mu_;
};

// A section whose lock file is `name` in `folder`, or the bare name (in the current directory)
// when the folder does not exist. Nothing is opened yet.
SystemLock newSystemLock(const DataFolder& folder, const std::string& name);

// Every caller enters with this time-out.
inline constexpr std::chrono::milliseconds kCriticalTimeout{5000};
// One entry attempt waits at most this long.
inline constexpr std::chrono::milliseconds kCriticalAttempt{500};

// Enters the section: with a negative time-out waits as long as it takes (the abort signal
// is not consulted); otherwise makes time-out/500 ms + 1 attempts of 500 ms, giving up with
// ErrServiceAborted once `abort` (the service's stop) fires and with ErrFileLocked after the
// last attempt.
base::Result<void> EnterCritical(ISystemLock& section, std::chrono::milliseconds timeout, const base::Signal& abort);
base::Result<void> LeaveCritical(ISystemLock& section);

}  // namespace z7::utils
