#include "lib/ipc/route_map.h"

namespace z7::ipc {

// No action is built yet for any status: every request other than "auth" is unknown.
Router getIpcRouteMap(std::string_view) { return NewRouter(); }

}  // namespace z7::ipc
