// Serving one request frame of a connection: parse, sign in or dispatch, answer.
#pragma once

#include <string_view>

#include "lib/ipc/channel_pipe.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/router.h"

namespace z7::ipc {

// Handles one frame body. A successful "auth" (within `scope`) sets `authenticated` and
// stacks encryption on the channel; every other request gets exactly one response.
void handleRequest(const Router& routes, const Handshake& handshake, const SignInScope& scope, bool& authenticated,
                   std::string_view body, ChannelPipe& channel);

}  // namespace z7::ipc
