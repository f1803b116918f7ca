// The process-wide account platform.
#include "lib/user/platform/user_platform.h"
#include "lib/user/user_interface.h"

namespace z7::user {

UserInterface& Instance() {
  // Never destroyed: callers may still use it while static objects are torn down.
  static auto* instance = new platform::UserPlatform();
  return *instance;
}

}  // namespace z7::user
