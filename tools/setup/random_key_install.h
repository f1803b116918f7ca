// Stores the device random key that the cloud sealed under the device's master key (its
// random-key record) in random.db, where the agent reads it before it opens the verifier
// store.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/utils/data_folder.h"
#include "tools/enrolment/random_key_record.h"

namespace z7::tools {

// Writes the key for the device `device_id` into the random.db of `data_folder`. Returns
// false when that very key is stored already. Refused: a record for another device, and
// another key stored while a verifier store (keyed with it) exists.
base::Result<bool> InstallRandomKey(const utils::DataFolder& data_folder, const std::string& device_id,
                                    const RandomKeyRecord& record);

}  // namespace z7::tools
