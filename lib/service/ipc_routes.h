// The route table of the sign-in socket for a device status: which actions exist and which
// need a signed-in connection.
#pragma once

#include <functional>
#include <string_view>

#include "lib/activity/activity_log.h"
#include "lib/base/signal.h"
#include "lib/ipc/handler/actions.h"
#include "lib/ipc/router.h"
#include "lib/utils/flag_watcher.h"

namespace z7::service {

// What the actions act on; the wiring fills it with the process-wide pieces.
struct PipeActionParts {
  utils::FlagWatcher& flags;
  std::function<void()> closeCloud;
  const base::Signal* abort;
  ipc::handler::GetRandomKeyHandler::FetchKey fetchRandomKey;
  std::function<bool()> hasMasterKey;
  std::function<void()> notifyErrorFired;
  activity::ActivityLog& activities;
};

// Every table offers "set_connected"; unless the PC was handed back or is restricted, also the
// readiness checks, "check_login", "add_activity" and, for signed-in connections only,
// "get_random_key" (a fresh handler for each table).
ipc::Router getIpcRouteMap(std::string_view device_status, const PipeActionParts& parts);

}  // namespace z7::service
