// The sign-in handshake as the socket server sees it: given the "auth" request's raw data and
// the connection's channel, it reads and writes its own frames, answers its own failures and
// gives the session key on success. The service hands the server the real one.
#pragma once

#include <functional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ipc/channel_pipe.h"
#include "lib/srp/number.h"

namespace z7::ipc {

using Handshake = std::function<base::Result<srp::Bytes>(std::string_view data, ChannelPipe& channel)>;

}  // namespace z7::ipc
