// The parts of an installation that lie outside the data folder, under the system root: the
// service account and the systemd unit. The set-up tool lays them down; the doctor checks them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::tools {

// The unit's file name: the service name with the unit suffix.
std::string UnitName();

// etc/systemd/system/<unit> under the system root.
base::Result<std::string> UnitFilePath();

// lib/systemd/system/<unit> under the system root: where the agent's package puts the unit.
base::Result<std::string> PackagedUnitPath();

// The unit file systemd uses: the one in etc/systemd/system when there is one (it takes
// precedence), else the package's; empty when neither exists.
base::Result<std::string> InstalledUnitPath();

// The link that enables the unit for `target` (its WantedBy):
// etc/systemd/system/<target>.wants/<unit> under the system root.
base::Result<std::string> UnitEnableLinkPath(std::string_view target);

// What the enable link points at, as systemctl writes it, for the unit in etc/systemd/system
// or (`packaged`) for the package's.
std::string UnitLinkTarget(bool packaged = false);

// The first WantedBy= target of a unit text; empty when it names none.
std::string WantedByTarget(std::string_view unit_text);

// True when the system root is this machine's own and systemd manages it, so that systemctl
// may be asked; under any other root the files are laid down directly.
bool SystemdManagesRoot();

// True when etc/passwd under `root` has the service account.
base::Result<bool> ServiceAccountExists(const utils::SystemRoot& root);

}  // namespace z7::tools
