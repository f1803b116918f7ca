/*
 * Builds the table of actions in two steps: "set_connected" goes in first, and a device status
 * that offers nothing else returns before the other handlers are made.
 */
#include "lib/service/ipc_routes.h"

#include <memory>

#include "lib/utils/device_status.h"

namespace z7::service {

ipc::Router getIpcRouteMap(std::string_view device_status, const PipeActionParts& parts) {
  using namespace ipc::handler;
  ipc::Router routes = ipc::NewRouter();
  // The leading flag of an entry is its NeedAuthenticated. It is false here, so a connection that
  // has not signed in can still use this action.
  routes.AddRoute("set_connected",
                  {false, std::make_shared<SetConnectedHandler>(parts.flags, parts.closeCloud, parts.abort)});
  if (utils::PipeOffersOnlySetConnected(device_status)) return routes;
  // The only entry that demands a signed-in connection, since it gives access to a key.
  routes.AddRoute("get_random_key", {true, std::make_shared<GetRandomKeyHandler>(parts.fetchRandomKey)});
  routes.AddRoute("check_websocket_connected", {false, std::make_shared<CheckWebsocketConnectedHandler>(parts.flags)});
  routes.AddRoute("check_master_key", {false, std::make_shared<CheckMasterKeyHandler>(parts.hasMasterKey)});
  routes.AddRoute("check_login", {false, std::make_shared<CheckLoginHandler>(parts.notifyErrorFired)});
  routes.AddRoute("add_activity", {false, std::make_shared<AddActivityHandler>(parts.activities)});
  return routes;
}

}  // namespace z7::service
