// The settings the set-up tool writes into the data folder, and the checks that keep outside
// input from reaching them malformed: the domain becomes part of the cloud's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::tools {

// An unset setting keeps its stored value, or takes its default when none is stored.
struct AgentSettings {
  std::optional<std::string> tenant;
  std::optional<std::string> domain;
  std::optional<std::string> report_status_period;  // decimal seconds
  std::optional<std::string> two_way_sync_period;   // decimal seconds
  std::optional<std::string> login_timeout;         // decimal seconds
};

// 1 to 128 printable ASCII characters without blanks.
base::Result<void> CheckTenant(std::string_view tenant);
// A DNS name or IPv4 address, optionally followed by ":" and a port from 1 to 65535.
base::Result<void> CheckDomain(std::string_view domain);
// A whole decimal number of seconds within [min, max].
base::Result<void> CheckSeconds(std::string_view name, std::string_view value, long min, long max);

}  // namespace z7::tools
