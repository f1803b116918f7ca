#include "lib/updater/updaters.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "lib/base/fd_io.h"
#include "lib/crypto/file_encryption.h"
#include "lib/crypto/key2.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/updater/log.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/files.h"

namespace z7::updater {
namespace {

base::Result<std::string> DataPath(std::string_view name) {
  auto path = utils::GetDataFolder(name);
  if (!path) Log().Error("GetDataFolder failed ({})", path.error());
  return path;
}

base::Result<void> Updater_2_3() {
  auto key2 = DataPath("key2");
  auto k2 = DataPath("k2");
  auto private_key = DataPath("private.key");
  if (!key2 || !k2 || !private_key) return base::Unexpected(base::Error("unable to find the data folder"));
  if (std::rename(key2->c_str(), k2->c_str()) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("rename {} {}", *key2, *k2)));
  }
  auto text = base::ReadWholeFile(*private_key);
  if (!text) return base::Unexpected(text.error());
  // Sealed under the key this device keeps: the bytes of k2, which Updater_5_6 turns into the
  // body of the key2 record and GetKey2 returns from then on. A key derived from the volume
  // (what the not yet loaded key2 manager would use) could never open it again.
  auto key2_bytes = base::ReadWholeFile(*k2);
  if (!key2_bytes) return base::Unexpected(key2_bytes.error());
  auto sealed = crypto::SealPrivateKeyFile(*private_key, *text, crypto::AsBytes(*key2_bytes));
  OPENSSL_cleanse(key2_bytes->data(), key2_bytes->size());
  OPENSSL_cleanse(text->data(), text->size());
  return sealed;
}

base::Result<void> Updater_3_4(utils::ConfigManager& settings) {
  auto data = DataPath("data");
  if (!data) return base::Unexpected(data.error());
  auto encrypted = crypto::IsEncrypted(*data);
  if (!encrypted) return base::Unexpected(encrypted.error());
  return settings.SetConfig("file_protection", *encrypted ? "system" : "agent");
}

base::Result<void> Updater_4_5() {
  auto path = DataPath("device_signature");
  if (!path) return base::Unexpected(path.error());
  auto signature = device_uuid::LoadFromFile(*path);
  if (!signature) return base::Unexpected(signature.error());
  if (signature->Version == 0) signature->Version = 1;
  return device_uuid::SaveToFile(*path, *signature);
}

base::Result<void> Updater_5_6() {
  auto folder = utils::GetDataFolder();
  if (!folder) {
    Log().Error("GetDataFolder failed ({})", folder.error());
    return base::Unexpected(folder.error());
  }
  if (::chmod(folder->c_str(), 0755) != 0) {
    const base::Error error = base::Error::FromErrno(errno, fmt::format("chmod {}", *folder));
    Log().Error("Failed to change data folder to proper permission: {}", error);
    return base::Unexpected(error);
  }
  crypto::Key2Info info;
  info.Version = 1;
  const std::string k2 = *folder + "/k2";
  struct stat st {};
  if (::stat(k2.c_str(), &st) == 0) {
    auto body = base::ReadWholeFile(k2);
    if (!body) {
      Log().Error("read {} failed ({})", k2, body.error());
      return base::Unexpected(body.error());
    }
    info.Body.assign(body->begin(), body->end());
  }
  if (auto saved = info.SaveToFile(k2); !saved) {
    Log().Error("key2 info SaveToFile ({})", saved.error());
    return saved;
  }
  return {};
}

// Wraps a step so that it first logs "Do <name>".
IUpdater::Step Logged(std::string name, IUpdater::Step step) {
  return [name = std::move(name), step = std::move(step)] {
    Log().Info("Do {}", name);
    return step();
  };
}

}  // namespace

std::map<std::string, IUpdater::Step> ConfigUpdater::Steps() {
  return {
      {"Updater_1_2", Logged("Updater_1_2", []() -> base::Result<void> { return {}; })},
      {"Updater_2_3", Logged("Updater_2_3", Updater_2_3)},
      {"Updater_3_4", Logged("Updater_3_4", [this] { return Updater_3_4(settings_); })},
      {"Updater_4_5", Logged("Updater_4_5", Updater_4_5)},
      {"Updater_5_6", Logged("Updater_5_6", Updater_5_6)},
  };
}

base::Result<int> VerifierdbUpdater::getFromVersion() {
  auto version = ReadVersionFile("verifierdb_version");
  if (!version && version.error().Is(std::errc::no_such_file_or_directory)) return getToVersion();
  return version;
}

std::map<std::string, IUpdater::Step> VerifierdbUpdater::Steps() {
  return {{"Updater_1_2", Logged("Updater_1_2", []() -> base::Result<void> { return {}; })}};
}

}  // namespace z7::updater
