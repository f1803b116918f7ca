// Lock files on Windows: LockFileEx on byte 0 of the file, opened so that others may read,
// write and delete it. Closing the handle releases the lock. The holder deletes the file
// before it lets go; a lock taken on a file that is being deleted is given up and taken again
// on the file now at the path.
#include "lib/utils/file_lock.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/base/win32.h"
#include "lib/utils/log.h"

namespace z7::utils {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstLockRetryDelay = 1ms;
constexpr auto kLongestLockRetryDelay = 20ms;

enum class LockAttempt { kTaken, kBusy, kStale };

base::Result<LockAttempt> LockByteZero(HANDLE file, const std::string& path, bool block) {
  OVERLAPPED at_zero{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (block ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(file, flags, 0, 1, 0, &at_zero)) {
    const DWORD code = ::GetLastError();
    if (!block && code == ERROR_LOCK_VIOLATION) return LockAttempt::kBusy;
    return base::Unexpected(base::WindowsError(code, fmt::format("lock {}", path)));
  }
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info)) {
    return base::Unexpected(base::WindowsError(::GetLastError(), fmt::format("stat {}", path)));
  }
  return info.DeletePending ? LockAttempt::kStale : LockAttempt::kTaken;
}

}  // namespace

const base::Error& ErrFileLocked() {
  static const base::Error error("file lock is locked");
  return error;
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, base::Deadline deadline) {
  const std::wstring wide_path = base::ToWide(path);
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstLockRetryDelay);
  auto wait_or_give_up = [&]() -> bool {
    if (deadline.Passed()) return false;
    std::this_thread::sleep_for(std::min(delay, deadline.Remaining()));
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kLongestLockRetryDelay);
    return true;
  };
  for (;;) {
    HANDLE file = ::CreateFileW(wide_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // A file that its holder is deleting cannot be opened until the holder has closed it.
      if (::GetLastError() == ERROR_ACCESS_DENIED && wait_or_give_up()) continue;
      if (::GetLastError() == ERROR_ACCESS_DENIED) return base::Unexpected(ErrFileLocked());
      return base::Unexpected(base::WindowsError(::GetLastError(), fmt::format("open {}", path)));
    }
    for (;;) {
      auto attempt = LockByteZero(file, path, deadline.is_never());
      if (!attempt) {
        ::CloseHandle(file);
        return base::Unexpected(attempt.error());
      }
      if (*attempt == LockAttempt::kTaken) {
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR);
        if (fd < 0) {
          ::CloseHandle(file);
          return base::Unexpected(base::Errorf("open {}: no descriptor for the lock file", path));
        }
        return FileLock(path, fd);
      }
      if (*attempt == LockAttempt::kStale) break;
      if (!wait_or_give_up()) {
        ::CloseHandle(file);
        return base::Unexpected(ErrFileLocked());
      }
    }
    ::CloseHandle(file);
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::_close(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::_close(handle_);
}

base::Result<void> FileLock::Release() {
  if (handle_ < 0) return {};
  const std::wstring wide_path = base::ToWide(path_);
  if (!::DeleteFileW(wide_path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    Log().Warn("Remove file lock: {}", base::WindowsError(::GetLastError(), fmt::format("remove {}", path_)));
  }
  const int fd = std::exchange(handle_, -1);
  if (::_close(fd) != 0) return base::Unexpected(base::Errorf("close {}: failed", path_));
  return {};
}

}  // namespace z7::utils
