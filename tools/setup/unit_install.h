// Installing the agent's systemd unit. Where systemd manages the system root, systemctl
// reloads and enables it; under any other root the unit file and its enable link are laid
// down as systemctl would lay them down.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::tools {

struct UnitInstallOutcome {
  bool file_written = false;  // false: the unit file already held this text
  bool by_systemctl = false;  // enabled through systemctl rather than by writing the link
};

// The shipped unit text with its ExecStart= pointing at `agent_path` (left as shipped when empty).
std::string UnitText(std::string_view agent_path);

// Writes the unit file (mode 0644) under `root` and enables the unit for its WantedBy target.
base::Result<UnitInstallOutcome> InstallUnit(const utils::SystemRoot& root, std::string_view agent_path);

// Starts the agent's service once the device is enrolled, where systemd manages `root` (an
// installed package enables the unit but leaves an unenrolled agent stopped). True when
// systemctl started it, false when no systemd manages the root.
base::Result<bool> StartEnrolledAgent(const utils::SystemRoot& root);

}  // namespace z7::tools
