// The copy of the master key kept between runs, so that the verifier store opens after a
// restart while the cloud is away: sealed to the PC's TPM, or under key2, or not kept at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/utils/system_root.h"

namespace z7::utils {
class ConfigManager;
}

namespace z7::crypto {

// The setting that chooses how the copy is sealed: "tpm", "key2" or "memory" (none is kept).
// Without it: the TPM when the PC has one, key2 otherwise.
inline constexpr std::string_view kMasterKeyAtRestSetting = "master_key_at_rest";
// The setting naming the TPM's transmission interface (tpm2-tss's form, "device:/dev/tpmrm0");
// without it the kernel's resource manager below the system root, when it exists.
inline constexpr std::string_view kTpmInterfaceSetting = "tpm_tcti";
// The copy, in the data folder: JSON {"sealing": "tpm" | "key2", "sealed": Base64}.
inline constexpr std::string_view kSealedMasterKeyFile = "master_key.sealed";

enum class AtRest { kTpm, kKey2, kMemoryOnly };
std::string_view AtRestName(AtRest sealing);

// How the copy in the file at `path` is sealed ("tpm" or "key2"), read without opening it.
base::Result<std::string> SealingOfCopy(const std::string& path);

class MasterKeyAtRest {
 public:
  // The copy in the file at `path`; `settings` choose its sealing, `key2` seals it when the
  // choice is key2, and the TPM's device is looked for below `root`.
  MasterKeyAtRest(utils::ConfigManager& settings, utils::SystemRoot root, const Key2Manager& key2, std::string path)
      : settings_(settings), root_(std::move(root)), key2_(key2), path_(std::move(path)) {}

  // The sealing the settings choose now; an unknown value is an error that names it.
  base::Result<AtRest> Chosen() const;
  // Replaces the copy with `master` sealed the chosen way, whole or not at all. With memory
  // only, removes any copy an earlier setting left.
  base::Result<void> Keep(ByteView master) const;
  // The kept key, opened with the sealing the file names (a setting changed since does not
  // strand it, and the copy is sealed again the chosen way); none when there is no copy or memory only is chosen (a
  // copy is then removed). The caller wipes it.
  base::Result<std::optional<Bytes>> Load() const;
  // Removes the copy; no copy is no error.
  base::Result<void> Wipe() const;

  const std::string& path() const { return path_; }

 private:
  base::Result<std::string> TpmInterface() const;

  utils::ConfigManager& settings_;
  const utils::SystemRoot root_;
  const Key2Manager& key2_;
  const std::string path_;
};

}  // namespace z7::crypto
