/*
 * Puts the sealed device random key into random.db as it is, without opening it. The result is
 * true when a row was written and false when the same bytes were already there. The device is
 * compared before the store is opened, so a record for another device leaves the store untouched.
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
    // Compares sealed bytes, so the same key sealed again under another nonce counts as a
    // different one.
    if (*stored == sealed) return false;
    // Without a verifier store nothing depends on the old key yet, and it is simply replaced.
    if (std::filesystem::exists(folder / "data" / "verifier.db")) {
      return base::Unexpected(base::Error(
          "random.db holds another device random key, which keys the verifier store; give --force to set the device up "
          "afresh"));
    }
  }
  // One transaction covers both statements, so a failed insert does not lose the old key. The
  // delete goes by type alone, whatever the userid, which leaves a single row of this type.
  auto written = store.base().TxExec([&](db::Tx& tx) -> base::Result<void> {
    auto removed = tx.prepare("DELETE FROM random WHERE type=?");
    if (!removed) return base::Unexpected(removed.error());
    if (auto bound = removed->Bind(static_cast<int>(db::kDeviceRandomKey)); !bound) return bound;
    if (auto done = removed->Exec(); !done) return done;
    auto inserted = tx.prepare("INSERT INTO random (userid, value, type, algo) VALUES ('device',?,?,'gcm')");
    if (!inserted) return base::Unexpected(inserted.error());
    if (auto bound = inserted->Bind(std::span<const std::uint8_t>(record.sealed_random_key),
                                    static_cast<int>(db::kDeviceRandomKey));
        !bound)
      return bound;
    return inserted->Exec();
  });
  if (!written)
    return base::Unexpected(base::Errorf("cannot store the device random key in random.db ({})", written.error()));
  return true;
}

}  // namespace z7::tools
