// The route tables of the cloud session: which handler each cloud channel reaches in each
// phase of a session and each device status. Every table starts from the ignoring one.
#pragma once

#include <memory>
#include <string_view>

#include "lib/websocket/conversation.h"

namespace z7::service {

using HandlerPtr = std::shared_ptr<websocket::MessageHandlerInterface>;

// Every handler a table can name, built once by the wiring. The "with sync" ones hold the
// user synchronisation service; NotifyDevice without it refuses "fullsync".
struct HandlerSet {
  HandlerPtr dummy;
  HandlerPtr deviceMetaKey;
  HandlerPtr deviceStatus;
  HandlerPtr error;
  HandlerPtr command;
  HandlerPtr deviceUpgrade;
  HandlerPtr user;
  HandlerPtr userChange;
  HandlerPtr notifyWithoutSync;
  HandlerPtr notifyWithSync;
  HandlerPtr groupChangeWithSync;
};

enum class RouteTable { kIgnoring, kBeforeMasterKey, kBeforeDeviceStatus, kStaged, kApproved, kRestricted };

// The channels the cloud sends, each with its handler in the table.
std::shared_ptr<const websocket::MessageRoute> BuildRouteMap(RouteTable table, const HandlerSet& handlers);

}  // namespace z7::service
