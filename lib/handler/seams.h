// Stand-ins for the parts of the cloud session that come with the sign-in work: the user
// synchronisation and the handlers of "user" and "userChangedEvent". Each refuses with an
// error that says so; none ever reports a success. lib/service wires them until the real
// ones replace them.
#pragma once

#include <string_view>

#include "lib/handler/device_control.h"
#include "lib/handler/sync_service.h"
#include "lib/websocket/conversation.h"

namespace z7::handler {

// Returned by every stand-in below.
const base::Error& ErrNotBuiltYet();

class UnbuiltSyncService : public ISyncService {
 public:
  // Fails with "user synchronisation is not built into this agent: ...".
  base::Result<void> SyncUser(bool sync_locally) override;
};

// Logs at error level that the channel's message is dropped unhandled.
class UnbuiltUserHandler : public websocket::MessageHandlerInterface {
 public:
  explicit UnbuiltUserHandler(std::string_view channel) : channel_(channel) {}
  void Handle(std::string_view body) override;

 private:
  std::string_view channel_;
};

// The self-updater until it is built in: fails with "self-update is not built into this agent: ...".
SelfUpdate UnbuiltSelfUpdate();

}  // namespace z7::handler
