// Interactive sessions as a system root's run/utmp records them, and ending one without waiting
// for it to finish. A record can be stale (its session over, its pid reused by another
// program), so a recorded leader is signalled only after proc/<pid> shows that it lives,
// belongs to the user and leads its session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

struct SessionRecord {
  pid_t leader = 0;
  std::string user;  // as utmp spells it
};

// Every USER_PROCESS record whose user matches `same_user`; none when there is no utmp file.
base::Result<std::vector<SessionRecord>> FindSessions(const utils::SystemRoot& root,
                                                      const std::function<bool(std::string_view)>& same_user);

// The leaders of the sessions that hold a live process whose login uid (set by pam_loginuid for
// everything a log-in starts) is `uid`: also the log-ins that leave no utmp record, such as
// `ssh host command` and sftp. The root's proc is read as it is now; none when it cannot be.
std::vector<pid_t> FindLoginSessions(const utils::SystemRoot& root, uid_t uid);

// When `leader` is a live process of the user `uid` (its real or its login uid, as the root's
// proc/<pid> shows them) that leads its own session: sends it SIGHUP now and SIGKILL after `grace` if it still runs,
// from a thread of its own so the caller never waits, and returns true. Returns false and signals nothing when the
// process is gone or is not such a leader. The process is held by a pidfd from the check to the signals, so a pid
// recycled in between is never signalled.
base::Result<bool> EndSession(const utils::SystemRoot& root, pid_t leader, uid_t uid, std::chrono::milliseconds grace);

}  // namespace z7::user::platform
