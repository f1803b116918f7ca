// What the service is called and which version it is: shared by the agent and the tools that
// install, inspect or package it.
#pragma once

#include <string_view>

namespace z7::identity {

inline constexpr std::string_view kServiceName = "velmz7ia-service";
inline constexpr std::string_view kDisplayName = "Velmoran Z7 Identity Agent Service";
inline constexpr std::string_view kDescription = kDisplayName;
// The local account the agent shares its stores with (the service account the package makes),
// which no directory user ever takes over or signs in to.
inline constexpr std::string_view kServiceAccount = "velmz7iaaccount";
// The guest account: never asked of the directory, stored or changed.
inline constexpr std::string_view kGuestAccount = "guest";
// "1.0.0-00343": MAJOR.MINOR.HOTFIX-BUILD, set by the build (Z7_AGENT_VERSION, lib/identity/).
extern const std::string_view kAgentVersion;

}  // namespace z7::identity
