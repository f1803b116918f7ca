/*
 * Runs the set-up in a fixed order: data folder, random key, account, unit, start of the agent,
 * then the enrolment record. The first step that fails ends the run, and what earlier steps wrote
 * is not rolled back. The identity from the data folder step supplies the device id for the random
 * key step and most of the enrolment record.
 */
#include "tools/setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "lib/base/fd_io.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"
#include "tools/common/install_files.h"
#include "tools/setup/random_key_install.h"
#include "tools/setup/service_account.h"

namespace z7::tools {
namespace {

// gethostname need not terminate a name it cuts short; the zeroed array and the size less one keep
// the last byte null. Failure gives an empty name.
std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
}

}  // namespace

base::Result<SetupOutcome> RunSetup(const SetupOptions& options) {
  auto root = utils::SystemRoot::FromProcess();
  if (!root) return base::Unexpected(root.error());
  if (root->dir() == "/" && ::geteuid() != 0) {
    return base::Unexpected(base::Error(
        "setting up this machine needs root: the data folder, the service account and the unit belong to the system"));
  }
  ::umask(077);  // as the agent runs: nothing it writes is readable by others

  SetupOutcome outcome;
  auto data = utils::DataFolder::Of(*root);
  if (!data) return base::Unexpected(data.error());
  auto folder = LayDownDataFolder(*root, *data, options.settings, options.force);
  if (!folder) return base::Unexpected(folder.error());
  outcome.data_folder = std::move(*folder);

  if (options.random_key) {
    auto written = InstallRandomKey(*data, outcome.data_folder.identity.device_id, *options.random_key);
    if (!written) return base::Unexpected(written.error());
    outcome.random_key_written = *written;
  }

  auto account = EnsureServiceAccount(*root);
  if (!account) return base::Unexpected(account.error());
  outcome.account_created = *account;

  auto unit = InstallUnit(*root, options.agent_path);
  if (!unit) return base::Unexpected(unit.error());
  outcome.unit = *unit;

  // A key that was stored already leaves this false, so a repeated run does not start the agent.
  if (outcome.random_key_written) {
    auto started = StartEnrolledAgent(*root);
    if (!started)
      return base::Unexpected(
          base::Errorf("the device is enrolled, but its agent did not start ({})", started.error()));
    outcome.agent_started = *started;
  }

  const DeviceIdentity& identity = outcome.data_folder.identity;
  // Read back from the folder because a later run may leave the tenant out of its options.
  auto tenant = base::ReadWholeFile(outcome.data_folder.folder + "/tenant");
  if (!tenant) return base::Unexpected(tenant.error());
  outcome.enrolment = {*tenant, identity.device_id, HostName(), identity.public_key_pem, identity.key2};
  return outcome;
}

base::Result<void> WriteEnrolmentFile(const std::string& path, const EnrolmentRecord& record) {
  return ReplaceFile(path, EncodeEnrolment(record), 0600);
}

}  // namespace z7::tools
