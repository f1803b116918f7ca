// A child process that takes a write lock on byte 0 of a file, tells the parent, and holds it
// until released: another process holding a lock, as the tests need one.
#pragma once

#include <cstdint>
#include <string>

namespace z7::testing {

class LockingChild {
 public:
  // kOpenFileDescription: F_OFD_SETLKW, as the agent's critical sections lock.
  // kProcess: F_SETLK, as the package manager locks its files.
  // Windows has one kind of byte-range lock (LockFileEx) for both.
  enum class Kind { kOpenFileDescription, kProcess };

  // Returns once the child holds the lock; throws when it cannot take it.
  explicit LockingChild(const std::string& path, Kind kind = Kind::kOpenFileDescription);
  ~LockingChild() { Release(); }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;

  // Lets the child go and waits for it.
  void Release();

 private:
  std::intptr_t child_ = -1;    // process id (Linux) or process handle (Windows)
  std::intptr_t release_ = -1;  // the write end of the child's release pipe
};

// True when another process could take the lock on byte 0 of the file at the path now.
bool LockableByAnotherProcess(const std::string& path);

}  // namespace z7::testing
