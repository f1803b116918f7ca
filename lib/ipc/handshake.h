// The sign-in handshake as the socket server sees it: given the "auth" request's raw data and
// the connection's channel, it reads and writes its own frames, answers its own failures and
// gives the session key on success. The service hands the server the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/ipc/channel_pipe.h"
#include "lib/srp/secret_bytes.h"

namespace z7::ipc {

// Whose account a connection may sign in: anyone's on the socket only root reaches; on the
// socket open to every user, only the account of the peer's own user id. `client_gone` (may
// be null) fires once the client has hung up, so that no wait outlives the one who waits.
struct SignInScope {
  std::optional<std::uint32_t> only_uid;
  const base::Signal* client_gone = nullptr;
};

// The longest the agent waits for the directory in a sign-in's look-up (its login_timeout is
// held to this), and the longest it takes to answer any one request: the look-up, then the
// verifier store's section (at most 5 s) when the directory did not answer. A client that
// waits at least kLongestAnswer for an answer and gets none knows that the agent is not
// answering at all, never that it was merely slow.
inline constexpr std::chrono::seconds kLongestDirectoryWait{10};
inline constexpr std::chrono::seconds kLongestAnswer{20};

// What a handshake ends with when its client, having looked its user up, ends the connection
// instead of proving a password: an account check does so, and it is no failure.
const base::Error& ErrClientEndedAfterLookUp();

using Handshake = std::function<base::Result<srp::SecretBytes>(std::string_view data, ChannelPipe& channel,
                                                               const SignInScope& scope)>;

}  // namespace z7::ipc
