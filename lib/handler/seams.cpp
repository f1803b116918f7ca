/*
 * Answers calls for the unbuilt parts with one shared error: as a returned result where there is
 * one, and as a log line in Handle, which returns nothing.
 */
#include "lib/handler/seams.h"

#include "lib/handler/log.h"

namespace z7::handler {

const base::Error& ErrNotBuiltYet() {
  static const base::Error error("not built into this agent");
  return error;
}

base::Result<void> UnbuiltSyncService::SyncUser(bool sync_locally) {
  return base::Unexpected(base::Errorf("user synchronisation ({}) is {}", sync_locally ? "local" : "remote",
                                       ErrNotBuiltYet()));
}

void UnbuiltUserHandler::Handle(std::string_view) {
  Log().Error("message on channel '{}' dropped: its handler is {}", channel_, ErrNotBuiltYet());
}

SelfUpdate UnbuiltSelfUpdate() {
  return [](const protocol::DeviceUpgrade& upgrade) -> base::Result<void> {
    // For BuildNumber "00400" the text reads "self-update to build 00400 is not built into this
    // agent".
    return base::Unexpected(base::Errorf("self-update to build {} is {}", upgrade.BuildNumber, ErrNotBuiltYet()));
  };
}

}  // namespace z7::handler
