#include "lib/user/platform/sessions_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "lib/base/fd_io.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void KillAfterGrace(int pidfd, std::chrono::milliseconds grace) {
  pollfd exited{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&exited, 1, static_cast<int>(grace.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) PidfdSendSignal(pidfd, SIGKILL);
  close(pidfd);
}

}  // namespace

base::Result<std::optional<pid_t>> FindSessionLeader(const std::function<bool(std::string_view)>& same_user) {
  auto path = utils::RootPath("run/utmp");
  if (!path) return base::Unexpected(path.error());
  // Read as a whole rather than through getutxent, whose cursor is process-wide state.
  auto content = base::ReadWholeFile(*path);
  if (!content) {
    if (content.error().Is(std::errc::no_such_file_or_directory)) return std::optional<pid_t>();
    return base::Unexpected(base::Errorf("read sessions ({})", content.error()));
  }
  for (std::size_t offset = 0; offset + sizeof(utmpx) <= content->size(); offset += sizeof(utmpx)) {
    utmpx record;
    std::memcpy(&record, content->data() + offset, sizeof record);
    if (record.ut_type != USER_PROCESS) continue;
    const std::string_view user(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
    if (same_user(user)) return std::optional<pid_t>(record.ut_pid);
  }
  return std::optional<pid_t>();
}

base::Result<void> EndSession(pid_t leader, std::chrono::milliseconds grace) {
  if (leader <= 0) return base::Unexpected(base::Errorf("invalid session leader {}", leader));
  const int pidfd = PidfdOpen(leader);
  if (pidfd < 0) {
    if (errno == ESRCH) return {};
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("pidfd_open {}", leader)));
  }
  if (PidfdSendSignal(pidfd, SIGHUP) != 0) {
    const int err = errno;
    close(pidfd);
    if (err == ESRCH) return {};
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("SIGHUP to session leader {}", leader)));
  }
  std::thread(KillAfterGrace, pidfd, grace).detach();
  return {};
}

}  // namespace z7::user::platform
