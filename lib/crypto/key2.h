// The device key-encryption key (key2) and the device private key it seals. key2 is either
// stored whole in the k2 record or derived from the system volume's identity.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"

namespace z7::utils {
class ConfigManager;
}

namespace z7::crypto {

inline constexpr std::string_view kKey2File = "k2";
inline constexpr std::string_view kPrivateKeyFile = "private.key";

struct Key2Info {
  int Version = 0;
  Bytes Salt;  // "s", Base64, left out when empty
  Bytes Body;  // "b", Base64, left out when empty

  base::Result<void> LoadFromFile(const std::string& path);
  // Compact JSON, keys in the order version, s, b; mode 0600.
  base::Result<void> SaveToFile(const std::string& path) const;
};
void from_json(const nlohmann::json& j, Key2Info& info);

// Where key2's derivation gets the machine's identity from.
struct SystemIdentitySource {
  // Identity text of the system volume.
  std::function<base::Result<std::string>()> GetSystemVolumeUuid;
  // Whether the hardware identity can be read at all.
  std::function<base::Result<void>()> HwIdInfo;
};

// The inventory of the system under `root` as key2's identity source.
SystemIdentitySource DefaultSystemIdentity(const utils::SystemRoot& root);

// The fixed texts around the volume identity in the derivation. They are read from the
// settings key2_prefix and key2_suffix, and default to the built-in values.
struct DerivationTexts {
  std::string prefix;
  std::string suffix;
};
base::Result<DerivationTexts> LoadDerivationTexts(utils::ConfigManager& settings);

class Key2Manager {
 public:
  // `settings` holds the derivation texts; the sealed private key and the k2 record are the
  // files at the two paths.
  Key2Manager(SystemIdentitySource system, utils::ConfigManager& settings, std::string private_key_path,
              std::string key2_path)
      : systemMgr_(std::move(system)),
        settings_(settings),
        privateKeyPath_(std::move(private_key_path)),
        key2Path_(std::move(key2_path)) {}
  // The manager of the files in `folder` and of the identity of the system the folder is on.
  static Key2Manager InDataFolder(utils::ConfigManager& settings, const utils::DataFolder& folder);

  // Loads k2 when it exists; otherwise makes a fresh version-2 record (or the fallback body)
  // in memory only. Never writes the file.
  base::Result<void> Init();
  base::Result<Bytes> GetKey2() const;
  base::Result<std::string> GetPrivateKey() const;
  base::Result<void> SetPrivateKey(std::string_view text) const;
  base::Result<void> LoadFromFile() { return info_.LoadFromFile(key2Path_); }

  const Key2Info& info() const { return info_; }

 private:
  base::Result<Bytes> DeriveKey2(const EVP_MD* digest, ByteView salt) const;
  base::Result<Bytes> getKey2V1() const;
  base::Result<Bytes> getKey2V2() const;
  base::Result<void> genFallbackKey2();

  SystemIdentitySource systemMgr_;
  utils::ConfigManager& settings_;
  std::string privateKeyPath_;
  std::string key2Path_;
  Key2Info info_;
};

// Seals the private key text under `key2` into the file (created or truncated, mode 0600).
base::Result<void> SealPrivateKeyFile(const std::string& path, std::string_view text, ByteView key2);

}  // namespace z7::crypto
