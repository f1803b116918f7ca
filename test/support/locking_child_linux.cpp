/*
 * Forks short-lived children so that a lock on byte 0 is held, or tried, by another process. A
 * holding child answers with one byte on the ready pipe, then blocks reading the release pipe;
 * closing the parent's write end ends that read, and the child's exit drops the lock.
 */
#include "test/support/locking_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace z7::testing {

LockingChild::LockingChild(const std::string& path, Kind kind) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // Zeroed because the F_OFD_ commands demand an l_pid of 0.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_len = 1;
    // F_OFD_SETLKW waits for a lock held elsewhere; F_SETLK fails at once, which makes the answer
    // 'n'.
    const int command = kind == Kind::kOpenFileDescription ? F_OFD_SETLKW : F_SETLK;
    const char ok = (fd >= 0 && ::fcntl(fd, command, &request) == 0) ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    char ignored;
    (void)::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  child_ = pid;
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  // Stays 'n' when the child dies before answering: the parent has closed its own copy of the
  // write end, so the read sees end of input.
  char ok = 'n';
  (void)::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (ok != 'y') {
    // The destructor does not run for a constructor that throws, so the child is reaped here.
    Release();
    throw std::runtime_error("child could not lock " + path);
  }
}

void LockingChild::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit release.
  if (child_ <= 0) return;
  ::close(static_cast<int>(release_));
  ::waitpid(static_cast<pid_t>(child_), nullptr, 0);
  child_ = -1;
}

bool LockableByAnotherProcess(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &request) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace z7::testing
