// The parts of an installation that lie outside the data folder, under the system root: the
// service account and the systemd unit. The set-up tool lays them down; the doctor checks them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::tools {

// The command that sets a PC up, as the diagnostics name the next step before the set-up.
inline constexpr std::string_view kSetUpCommand = "velmz7ia-setup --tenant TENANT --domain HOST:PORT";

// The unit's file name: the service name with the unit suffix.
std::string UnitName();

// etc/systemd/system/<unit> under `root`.
std::string UnitFilePath(const utils::SystemRoot& root);

// lib/systemd/system/<unit> under `root`: where the agent's package puts the unit.
std::string PackagedUnitPath(const utils::SystemRoot& root);

// The unit file systemd uses: the one in etc/systemd/system when there is one (it takes
// precedence), else the package's; empty when neither exists.
std::string InstalledUnitPath(const utils::SystemRoot& root);

// The link that enables the unit for `target` (its WantedBy):
// etc/systemd/system/<target>.wants/<unit> under `root`.
std::string UnitEnableLinkPath(const utils::SystemRoot& root, std::string_view target);

// What the enable link points at, as systemctl writes it, for the unit in etc/systemd/system
// or (`packaged`) for the package's.
std::string UnitLinkTarget(bool packaged = false);

// The first WantedBy= target of a unit text; empty when it names none.
std::string WantedByTarget(std::string_view unit_text);

// True when `root` is this machine's own and systemd manages it, so that systemctl may be
// asked; under any other root the files are laid down directly.
bool SystemdManagesRoot(const utils::SystemRoot& root);

// True when etc/passwd under `root` has the service account.
base::Result<bool> ServiceAccountExists(const utils::SystemRoot& root);

}  // namespace z7::tools
