// A cloud that is too busy for another device refuses the WebSocket upgrade with "503 Service
// Unavailable" or "429 Too Many Requests" and says in Retry-After when to come back.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/base/error.h"

namespace z7::websocket {

// The detail of a refused dial's error: the wait the cloud asked for.
struct PeerAskedToWait {
  std::chrono::seconds wait;
};

// The wait a refused dial's error carries, if the cloud asked for one.
std::optional<std::chrono::seconds> RetryAfter(const base::Error& dial_failure);

// A Retry-After value: whole seconds, or an HTTP date (as of `now`; a date in the past asks for
// no wait). Nothing for any other text.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace z7::websocket
