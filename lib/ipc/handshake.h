// The sign-in handshake as the socket server sees it: given the "auth" request's raw data and
// the connection's channel, it reads and writes its own frames, answers its own failures and
// gives the session key on success. The service hands the server the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ipc/channel_pipe.h"
#include "lib/srp/secret_bytes.h"

namespace z7::ipc {

// Whose account a connection may sign in: anyone's on the socket only root reaches; on the
// socket open to every user, only the account of the peer's own user id.
struct SignInScope {
  std::optional<std::uint32_t> only_uid;
};

using Handshake = std::function<base::Result<srp::SecretBytes>(std::string_view data, ChannelPipe& channel,
                                                               const SignInScope& scope)>;

}  // namespace z7::ipc
