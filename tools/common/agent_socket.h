// The companion programs' view of a running agent: its sign-in socket under the system root,
// whether a live agent answers there, and the readiness questions that need no sign-in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::tools {

inline constexpr std::chrono::milliseconds kAgentAnswerTimeout{3000};

// run/velmz7ia-service.sock under `root`.
std::string AgentSocketPath(const utils::SystemRoot& root);

// True when a process accepts connections on the socket: the agent is running.
bool AgentAnswers(const std::string& socket_path);

// Sends one request without data and returns the response record ({"success":..,"data":..}).
// Fails when the agent cannot be reached or does not answer within the time-out.
base::Result<nlohmann::json> AskAgent(const std::string& socket_path, std::string_view action,
                                      std::chrono::milliseconds timeout = kAgentAnswerTimeout);

// The `ready` flag of a readiness action ("check_websocket_connected", "check_master_key").
base::Result<bool> AskAgentReady(const std::string& socket_path, std::string_view action,
                                 std::chrono::milliseconds timeout = kAgentAnswerTimeout);

}  // namespace z7::tools
