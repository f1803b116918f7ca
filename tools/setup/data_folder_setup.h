// Laying down the data folder's first state, as the agent's package installer does: the
// settings, the device status newly_installed, the device key pair with its private half
// sealed under key2, and the signature of this PC.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"
#include "tools/common/agent_settings.h"

namespace z7::tools {

// The agent has taken the device over (its status is past newly_installed, or its stores
// exist): its identity is only replaced on request.
const base::Error& ErrDeviceEnrolled();
// A running agent answers on the socket; the data folder is not changed under it.
const base::Error& ErrAgentRunning();

struct DeviceIdentity {
  std::string device_id;  // the bios_uuid of the signature
  std::string public_key_pem;
  crypto::Bytes key2;
  bool created = false;  // false: the stored identity opened and was kept
};

struct DataFolderOutcome {
  std::string folder;
  std::string status_before;  // the stored device status; empty when there was none
  DeviceIdentity identity;
};

// Lays `folder`, the data folder of `root`, down or completes it. A device that is set up but not yet started keeps its
// identity; `replace_identity` makes a new one, which an enrolled device needs to be laid
// down again (its stores tied to the old identity are removed). Everything that can fail
// before a write is checked first; a folder this call created is removed again on failure.
base::Result<DataFolderOutcome> LayDownDataFolder(const utils::SystemRoot& root, const utils::DataFolder& folder,
                                                  const AgentSettings& settings, bool replace_identity);

}  // namespace z7::tools
