// Starting the platform's package installer on a checked package, so that it can stop and
// replace the running agent.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::auto_update {

// The transient unit the installer runs in under systemd.
inline constexpr std::string_view kInstallerUnit = "velmz7ia-installer";
// The agent's own package: the only one the self-updater installs. Debian's package name, and
// the UpgradeCode of the Windows package (deploy/windows), which stays the same in every build.
inline constexpr std::string_view kOwnPackageName = "velmz7ia-agent";
inline constexpr std::string_view kOwnUpgradeCode = "{28E79B50-D04D-4232-B4E0-76F5EDCEA89F}";

// A package whose name is not the agent's own; the installer never runs on it.
const base::Error& ErrForeignPackage();

// On Windows: reads the MSI's UpgradeCode and refuses one that is not kOwnUpgradeCode with
// ErrForeignPackage, then starts `msiexec /i <package> /qn` in a process group of its own and
// returns once it runs, never waiting for it.
// On Linux: reads the package's own name (`dpkg-deb --control`, the Package field) and refuses one that
// is not kOwnPackageName with ErrForeignPackage. Then starts
// `dpkg --force-confdef --force-confold -i <package>` without a user interface
// (DEBIAN_FRONTEND=noninteractive, local configuration changes kept) and returns once it
// runs, never waiting for it to finish. The programs are looked up in the system root's
// usual folders. Where systemd runs (the root's run/systemd/system exists) the installer
// runs as the transient unit velmz7ia-installer, started with systemd-run: stopping the agent
// kills everything left in the agent's own control group, and the package's scripts stop and
// restart the agent. Elsewhere it runs detached, in a session of its own. A missing dpkg or
// systemd-run, or a unit that cannot be started (another installer still running), fails
// with an error that says so.
base::Result<void> RunInstaller(const utils::SystemRoot& root, const std::string& package);

}  // namespace z7::auto_update
