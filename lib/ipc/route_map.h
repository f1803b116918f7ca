// The actions the sign-in socket offers for a device status.
#pragma once

#include <string_view>

#include "lib/ipc/router.h"

namespace z7::ipc {

Router getIpcRouteMap(std::string_view device_status);

}  // namespace z7::ipc
