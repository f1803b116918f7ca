// The machine's own identity: its GUID, the administrator-set prefix of the BIOS UUID and
// its computer name.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

// Placeholder value of the custom prefix that stands for the machine GUID.
inline constexpr std::string_view kMachineGuidPlaceholder = "%VELMMACHINEGUID%";

// The machine GUID of the system under `root`, lower case, 8-4-4-4-12. (On Windows the GUID
// and the prefix below are the registry's, whatever the root.)
base::Result<std::string> GetMachineGuid(const SystemRoot& root);

// The prefix an administrator set for BIOS UUIDs on the system under `root`, with %NAME%
// references expanded; empty when none is set or it cannot be read (the reason is logged).
std::string GetCustomBiosUUIDPrefix(const SystemRoot& root);

// The computer's NetBIOS-style name: the first label of the host name, upper case.
base::Result<std::u16string> GetComputerName();
base::Result<std::string> GetComputerNameString();

// Expands %NAME% references from the environment as Windows expands environment strings:
// names match regardless of case, unknown names and lone percent signs stay as they are.
// COMPUTERNAME, which Windows always defines, falls back to the computer name.
std::string ExpandEnvironmentReferences(std::string_view text);

}  // namespace z7::utils
