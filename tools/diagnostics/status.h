// The status page of one installation: what the agent recorded and what it answers while it
// runs. It only reads, and never shows a secret.
#pragma once

#include <string>
#include <vector>

namespace z7::tools {

struct StatusLine {
  std::string name;
  std::string value;
};

std::vector<StatusLine> GatherStatus();

std::string FormatStatus(const std::vector<StatusLine>& lines);

}  // namespace z7::tools
