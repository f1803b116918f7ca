/*
 * Gathers what the process-wide accessor functions return into one ProcessParts. The struct holds
 * references and owns nothing, so whatever an accessor returns must outlive every copy of the
 * struct handed out from here.
 */
#include "lib/service/process_parts.h"

#include "lib/crypto/master_key.h"
#include "lib/db/activity_db.h"
#include "lib/db/db_critical.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"

namespace z7::service {

ProcessParts ProcessParts::OfThisProcess() {
  return ProcessParts{
      .flags = utils::Flags(),
      .config = utils::Config(),
      .deviceStatus = utils::ProcessDeviceStatus(),
      .randomKeys = db::RandomDb(),
      .verifiers = db::VerifierDb(),
      .activityCache = db::ActivityDb(),
      .dbSection = db::DBCritical(),
      .masterKey = crypto::ProcessMasterKey(),
  };
}

}  // namespace z7::service
