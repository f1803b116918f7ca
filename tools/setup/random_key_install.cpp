/*
 * Stores the cloud's sealed random key in random.db for one device. The record's device id is
 * compared before the store is opened, so a record for another device creates no database. A
 * stored key is compared as sealed bytes, without unsealing, and a different one is replaced only
 * while data/verifier.db is absent.
 */
#include "tools/setup/random_key_install.h"

#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "lib/db/random_db.h"

namespace z7::tools {

base::Result<bool> InstallRandomKey(const utils::DataFolder& data_folder, const std::string& device_id,
                                    const RandomKeyRecord& record) {
  if (record.device_id != device_id) {
    return base::Unexpected(
        base::Errorf("the random-key record is for device {}, but this device is {}", record.device_id, device_id));
  }
  const std::filesystem::path folder(data_folder.dir());
  const std::string sealed(record.sealed_random_key.begin(), record.sealed_random_key.end());
  db::randomDb store(data_folder);
  if (auto opened = store.Init(); !opened) {
    return base::Unexpected(base::Errorf("cannot open random.db ({})", opened.error()));
  }
  if (auto stored = store.randomKey(db::kDeviceRandomKey)) {
    if (*stored == sealed) return false;
    // Replacing the key here would leave the verifier store keyed with one that is gone.
    if (std::filesystem::exists(folder / "data" / "verifier.db")) {
      return base::Unexpected(base::Error(
          "random.db holds another device random key, which keys the verifier store; give --force to set the device up "
          "afresh"));
    }
  }
  auto written = store.SetRandomKey(db::kDeviceRandomKey, record.sealed_random_key);
  if (!written)
    return base::Unexpected(base::Errorf("cannot store the device random key in random.db ({})", written.error()));
  return true;
}

}  // namespace z7::tools
