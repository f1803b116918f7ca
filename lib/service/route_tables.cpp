/*
 * Builds a table's map in two layers: the dummy handler goes under all nine channels, then the
 * table's own handlers are written over it. A case therefore lists just its differences, and a
 * channel it leaves out still has an entry, which reaches the dummy. Each call makes a new map,
 * while the handlers in it are shared with the HandlerSet.
 */
#include "lib/service/route_tables.h"

namespace z7::service {

std::shared_ptr<const websocket::MessageRoute> BuildRouteMap(RouteTable table, const HandlerSet& h) {
  auto routes = std::make_shared<websocket::MessageRoute>();
  for (const char* channel : {"notifyDevice", "deviceStatus", "deviceMetaKey", "user", "userChangedEvent",
                              "groupChangedEvent", "command", "error", "deviceUpgrade"}) {
    (*routes)[channel] = h.dummy;
  }
  // Returns before the error handler goes in, so this table alone keeps the dummy on "error".
  if (table == RouteTable::kIgnoring) return routes;

  websocket::MessageRoute& r = *routes;
  r["error"] = h.error;
  switch (table) {
    case RouteTable::kBeforeMasterKey:
      r["notifyDevice"] = h.notifyWithoutSync;
      r["deviceMetaKey"] = h.deviceMetaKey;
      break;
    case RouteTable::kBeforeDeviceStatus:
      r["notifyDevice"] = h.notifyWithoutSync;
      r["deviceStatus"] = h.deviceStatus;
      break;
    case RouteTable::kStaged:
      r["notifyDevice"] = h.notifyWithSync;
      r["deviceUpgrade"] = h.deviceUpgrade;
      break;
    case RouteTable::kApproved:
      r["notifyDevice"] = h.notifyWithSync;
      r["user"] = h.user;
      r["userChangedEvent"] = h.userChange;
      r["groupChangedEvent"] = h.groupChangeWithSync;
      r["command"] = h.command;
      r["deviceUpgrade"] = h.deviceUpgrade;
      break;
    case RouteTable::kRestricted:
      r["notifyDevice"] = h.notifyWithSync;
      break;
    case RouteTable::kIgnoring:
      break;
  }
  return routes;
}

}  // namespace z7::service
