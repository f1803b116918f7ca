// The set-up tool's whole run: the data folder, the service account, the unit, and the
// enrolment record a cloud needs. Each step leaves alone what is already as it should be, so
// running it again changes nothing.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"
#include "tools/enrolment/enrolment.h"
#include "tools/enrolment/random_key_record.h"
#include "tools/common/agent_settings.h"
#include "tools/setup/data_folder_setup.h"
#include "tools/setup/unit_install.h"

namespace z7::tools {

struct SetupOptions {
  AgentSettings settings;
  bool force = false;                         // replace the identity of an enrolled device
  std::string agent_path;                     // the unit's ExecStart; empty: as shipped
  std::optional<RandomKeyRecord> random_key;  // the cloud's answer to the enrolment
};

struct SetupOutcome {
  DataFolderOutcome data_folder;
  bool account_created = false;
  UnitInstallOutcome unit;
  EnrolmentRecord enrolment;
  bool random_key_written = false;
  bool agent_started = false;  // by systemctl, once enrolled
};

base::Result<SetupOutcome> RunSetup(const SetupOptions& options);

// Writes the record to `path` with mode 0600, replacing a file there as a whole.
base::Result<void> WriteEnrolmentFile(const std::string& path, const EnrolmentRecord& record);

}  // namespace z7::tools
