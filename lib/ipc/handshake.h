// The sign-in handshake that turns an "auth" request into an encrypted connection.
#pragma once

#include <functional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ipc/channel_pipe.h"
#include "lib/srp/number.h"

namespace z7::ipc {

// Runs the handshake of one "auth" request on the connection's channel, reading and writing
// its own frames and answering its own failures; gives the session key on success.
base::Result<srp::Bytes> srpHandshake(std::string_view data, ChannelPipe& channel);

// The handshake a server runs; srpHandshake unless a test brings its own.
using Handshake = std::function<base::Result<srp::Bytes>(std::string_view data, ChannelPipe& channel)>;

}  // namespace z7::ipc
