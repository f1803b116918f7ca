// An exclusive lock on byte 0 of a lock file that orders processes. The platform file
// provides it; the sections built on it are platform-neutral.
#pragma once

#include <string>

#include "lib/base/deadline.h"
#include "lib/base/error.h"

namespace z7::utils {

// Returned when a lock could not be obtained in time.
const base::Error& ErrFileLocked();

// A held lock; its handle is the open lock file.
class FileLock {
 public:
  // Opens (creating) the lock file and takes the lock, giving up at the deadline with
  // ErrFileLocked. Other failures name the file and the system call.
  static base::Result<FileLock> Acquire(const std::string& path, base::Deadline deadline);

  FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Deletes the lock file and releases the lock. The file goes first, while the lock is
  // still held, so that nobody can lock a file that is about to disappear.
  base::Result<void> Release();

 private:
  FileLock(std::string path, int handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  int handle_ = -1;
};

}  // namespace z7::utils
