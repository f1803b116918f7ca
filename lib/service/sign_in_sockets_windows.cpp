#include "lib/ipc/pipe_windows.h"
#include "lib/service/sign_in_sockets.h"

namespace z7::service {

SignInSockets SignInSocketsOf(const utils::SystemRoot&) {
  return {.service = std::string(ipc::kServicePipe), .every_user = std::nullopt};
}

}  // namespace z7::service
