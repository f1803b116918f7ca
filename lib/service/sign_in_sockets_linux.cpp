#include "lib/ipc/server.h"
#include "lib/service/sign_in_sockets.h"

namespace z7::service {

SignInSockets SignInSocketsOf(const utils::SystemRoot& root) {
  return {.service = root.Path(ipc::kPipeName), .every_user = root.Path(ipc::kUserPipeName)};
}

}  // namespace z7::service
