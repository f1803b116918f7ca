/*
 * Finds log-ins by two routes and ends one through its leader's pid. FindSessions decodes raw
 * utmpx records, while FindLoginSessions walks proc and collects session ids; a pid from either
 * may be out of date by the time it is used. EndSession therefore opens a pidfd, then reads the
 * process's facts, then sends SIGHUP, and hands the pidfd to a detached thread that may follow
 * with SIGKILL. ReadProcessFacts serves both the walk and that check.
 */
#include "lib/user/platform/sessions_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

namespace {

// The login uid of a process that no login set.
constexpr uid_t kNoLoginUid = static_cast<uid_t>(-1);

// Gives a descriptor, or -1 with errno set; read errno before another call can change it.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Owns `pidfd` and closes it at the end. A pidfd turns readable when its process exits, so the
// poll serves as a wait for the exit with a time limit.
void KillAfterGrace(int pidfd, std::chrono::milliseconds grace) {
  pollfd exited{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&exited, 1, static_cast<int>(grace.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the grace ran out with the process still there; a positive result means it exited,
  // and a failed poll sends nothing.
  if (ready == 0) PidfdSendSignal(pidfd, SIGKILL);
  close(pidfd);
}

// Takes the text only when all of it is the number: "12a" stops at "a" and fails, as do empty
// text, leading spaces and values out of range. `value` may still have been written by then (12
// here).
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// What proc/<pid> tells about a process; `found` is false when it is gone.
struct ProcessFacts {
  bool found = false;
  bool alive = false;  // neither a zombie nor dead
  pid_t session = 0;
  uid_t real_uid = kNoLoginUid;
  uid_t login_uid = kNoLoginUid;
};

base::Result<std::string> ReadProcFile(const utils::SystemRoot& root, pid_t pid, std::string_view name) {
  return base::ReadWholeFile(root.Path(fmt::format("proc/{}/{}", pid, name)));
}

// A missing stat file is a result with `found` false, not an error; a file that cannot be read or
// parsed is an error. A missing loginuid file just leaves `login_uid` unset.
base::Result<ProcessFacts> ReadProcessFacts(const utils::SystemRoot& root, pid_t pid) {
  ProcessFacts facts;
  auto stat = ReadProcFile(root, pid, "stat");
  if (!stat) {
    if (stat.error().Is(std::errc::no_such_file_or_directory)) return facts;
    return base::Unexpected(stat.error());
  }
  // "<pid> (<comm>) <state> <ppid> <pgrp> <session> ..."; the name may hold spaces and ")".
  const auto name_end = stat->rfind(')');
  // Searching from the right gets past a ")" in the name: "42 (a) b) S 1 40 42 0" leaves " S 1 40
  // 42 0", whose first four fields are "S", "1", "40" and the session "42".
  const std::string_view rest =
      name_end == std::string::npos ? std::string_view{} : std::string_view(*stat).substr(name_end + 1);
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < rest.size() && fields.size() < 4;) {
    const size_t start = rest.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    // The last field has no space after it: find gives npos, which min turns into the end of the
    // text.
    const size_t end = std::min(rest.find(' ', start), rest.size());
    fields.push_back(rest.substr(start, end - start));
    at = end;
  }
  if (fields.size() < 4 || fields[0].size() != 1 || !ParseNumber(fields[3], facts.session)) {
    return base::Unexpected(base::Errorf("malformed proc/{}/stat: cannot read its state and session", pid));
  }
  facts.found = true;
  facts.alive = fields[0] != "Z" && fields[0] != "X" && fields[0] != "x";

  auto status = ReadProcFile(root, pid, "status");
  if (!status) return base::Unexpected(status.error());
  // The newline in front ties the match to the start of a line; together they are the five
  // characters skipped below.
  const auto uid_at = status->find("\nUid:");
  if (uid_at == std::string::npos) return base::Unexpected(base::Errorf("proc/{}/status has no Uid line", pid));
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
  std::string_view uids = std::string_view(*status).substr(uid_at + 5);
  uids = base::TrimSpace(uids.substr(0, uids.find('\n')));
  const std::string_view real = uids.substr(0, uids.find_first_of(" \t"));
  if (!ParseNumber(real, facts.real_uid))
    return base::Unexpected(base::Errorf("malformed Uid line in proc/{}/status", pid));

  // Set by pam_loginuid for everything a log-in starts, the privileged parts included.
  if (auto login_uid = ReadProcFile(root, pid, "loginuid"); login_uid) {
    // A partly numeric text may already have changed the field, so it is set back. An unset login
    // uid reads as 4294967295, which equals kNoLoginUid.
    if (!ParseNumber(base::TrimSpace(*login_uid), facts.login_uid)) facts.login_uid = kNoLoginUid;
  }
  return facts;
}

}  // namespace

base::Result<std::vector<SessionRecord>> FindSessions(const utils::SystemRoot& root,
                                                      const std::function<bool(std::string_view)>& same_user) {
  std::vector<SessionRecord> sessions;
  // Read as a whole rather than through getutxent, whose cursor is process-wide state.
  auto content = base::ReadWholeFile(root.Path("run/utmp"));
  if (!content) {
    if (content.error().Is(std::errc::no_such_file_or_directory)) return sessions;
    return base::Unexpected(base::Errorf("read sessions ({})", content.error()));
  }
  // A cut-off record at the end is ignored: were a record 384 bytes, 1000 bytes would give two and
  // leave 232 unread.
  for (std::size_t offset = 0; offset + sizeof(utmpx) <= content->size(); offset += sizeof(utmpx)) {
    utmpx record;
    // Copied out because the string's bytes need not be aligned for a utmpx.
    std::memcpy(&record, content->data() + offset, sizeof record);
    if (record.ut_type != USER_PROCESS || record.ut_pid <= 0) continue;
    // A name that fills the whole field has no NUL after it, hence the bounded length.
    const std::string_view user(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
    if (same_user(user)) sessions.push_back(SessionRecord{record.ut_pid, std::string(user)});
  }
  return sessions;
}

// Many processes share a session, so the set keeps each leader once, in ascending order. A leader
// may itself be gone while a member lives on; EndSession checks that.
std::vector<pid_t> FindLoginSessions(const utils::SystemRoot& root, uid_t uid) {
  std::set<pid_t> leaders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root.Path("proc"), ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    // Skips entries that are not processes, such as "self" and "meminfo".
    if (!ParseNumber(it->path().filename().string(), pid) || pid <= 0) continue;
    // Most processes are nobody's log-in: their login uid alone is read for them.
    uid_t login_uid = kNoLoginUid;
    auto login = ReadProcFile(root, pid, "loginuid");
    if (!login || !ParseNumber(base::TrimSpace(*login), login_uid) || login_uid != uid) continue;
    // A process gone between the listing and the read is no session of anybody's.
    auto facts = ReadProcessFacts(root, pid);
    // The login uid is compared again because the pid may have passed to another process since the
    // first read.
    if (!facts || !facts->found || !facts->alive || facts->login_uid != uid || facts->session <= 0) continue;
    leaders.insert(facts->session);
  }
  return {leaders.begin(), leaders.end()};
}

base::Result<bool> EndSession(const utils::SystemRoot& root, pid_t leader, uid_t uid, std::chrono::milliseconds grace) {
  if (leader <= 0) return base::Unexpected(base::Errorf("invalid session leader {}", leader));
  // The pidfd first: whatever the check below sees is the process the signals reach.
  const int pidfd = PidfdOpen(leader);
  if (pidfd < 0) {
    if (errno == ESRCH) return false;
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("pidfd_open {}", leader)));
  }
  auto facts = ReadProcessFacts(root, leader);
  // A recycled pid fails here unless its new process also leads a session of the same user.
  const bool ours = facts && facts->found && facts->alive && facts->session == leader &&
                    (facts->real_uid == uid || facts->login_uid == uid);
  if (!ours) {
    close(pidfd);
    if (!facts) return base::Unexpected(facts.error());
    return false;
  }
  if (PidfdSendSignal(pidfd, SIGHUP) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    close(pidfd);
    if (err == ESRCH) return false;
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("SIGHUP to session leader {}", leader)));
  }
  // The thread now owns the pidfd; it must not be closed or used here any more.
  std::thread(KillAfterGrace, pidfd, grace).detach();
  return true;
}

}  // namespace z7::user::platform
