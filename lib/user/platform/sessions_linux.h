// Interactive sessions as the root's run/utmp records them, and ending one without waiting
// for it to finish.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/base/error.h"

namespace z7::user::platform {

// The leader of the first USER_PROCESS record whose user matches `same_user`; none when
// there is no such record or no utmp file at all.
base::Result<std::optional<pid_t>> FindSessionLeader(const std::function<bool(std::string_view)>& same_user);

// Sends SIGHUP to the leader now and SIGKILL after `grace` if it still runs, from a thread of
// its own so the caller never waits. The process is held by a pidfd, so a recycled pid is
// never signalled. A leader that is already gone counts as ended.
base::Result<void> EndSession(pid_t leader, std::chrono::milliseconds grace);

}  // namespace z7::user::platform
