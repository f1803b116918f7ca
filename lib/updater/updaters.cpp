/*
 * Holds the migration steps of the configuration and verifier layouts. Steps() binds each step to
 * the updater's folder and settings under the name that Update builds from two neighbouring
 * versions, and Logged announces it when it runs. The configuration steps build on each other
 * through files: Updater_2_3 moves key2 to k2 and seals the private key with its bytes, and
 * Updater_5_6 later wraps those same bytes in a versioned record.
 */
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

namespace z7::updater {
namespace {

base::Result<void> Updater_2_3(const utils::DataFolder& folder) {
  const std::string key2 = folder.Path("key2"), k2 = folder.Path("k2"), private_key = folder.Path("private.key");
  // The rename comes first, so a missing key2 ends the step with private.key still unsealed.
  if (std::rename(key2.c_str(), k2.c_str()) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("rename {} {}", key2, k2)));
  }
  auto text = base::ReadWholeFile(private_key);
  if (!text) return base::Unexpected(text.error());
  // Sealed under the key this device keeps: the bytes of k2, which Updater_5_6 turns into the
  // body of the key2 record and GetKey2 returns from then on. A key derived from the volume
  // (what the not yet loaded key2 manager would use) could never open it again.
  auto key2_bytes = base::ReadWholeFile(k2);
  if (!key2_bytes) return base::Unexpected(key2_bytes.error());
  auto sealed = crypto::SealPrivateKeyFile(private_key, *text, crypto::AsBytes(*key2_bytes));
  // Both buffers hold secrets and are wiped before the sealing result is returned, whether or not
  // sealing worked.
  OPENSSL_cleanse(key2_bytes->data(), key2_bytes->size());
  OPENSSL_cleanse(text->data(), text->size());
  return sealed;
}

base::Result<void> Updater_3_4(utils::ConfigManager& settings, const utils::DataFolder& folder) {
  auto encrypted = crypto::IsEncrypted(folder.Path("data"));
  if (!encrypted) return base::Unexpected(encrypted.error());
  // The recorded mode follows what is found on disk: "system" when the data directory is already
  // encrypted, otherwise "agent".
  return settings.SetConfig("file_protection", *encrypted ? "system" : "agent");
}

base::Result<void> Updater_4_5(const utils::DataFolder& folder) {
  const std::string path = folder.Path("device_signature");
  auto signature = device_uuid::LoadFromFile(path);
  if (!signature) return base::Unexpected(signature.error());
  // Only version 0 is raised; another version is written back as loaded.
  if (signature->Version == 0) signature->Version = 1;
  return device_uuid::SaveToFile(path, *signature);
}

base::Result<void> Updater_5_6(const utils::DataFolder& folder) {
  // The mode is set before k2 is touched, so a failure here leaves the key file as it was.
  if (::chmod(folder.dir().c_str(), 0755) != 0) {
    const base::Error error = base::Error::FromErrno(errno, fmt::format("chmod {}", folder.dir()));
    Log().Error("Failed to change data folder to proper permission: {}", error);
    return base::Unexpected(error);
  }
  crypto::Key2Info info;
  info.Version = 1;
  const std::string k2 = folder.Path("k2");
  struct stat st {};
  // A folder without k2 is allowed and gives a record with an empty body.
  if (::stat(k2.c_str(), &st) == 0) {
    auto body = base::ReadWholeFile(k2);
    if (!body) {
      Log().Error("read {} failed ({})", k2, body.error());
      return base::Unexpected(body.error());
    }
    // The raw bytes must be in memory before SaveToFile, which writes the record to the same path.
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
    // The step's result is passed on unchanged, so Update sees its failure.
    return step();
  };
}

}  // namespace

// The steps capture this, so the updater must outlive the returned map. The step from 1 to 2
// changes no files but needs an entry, because Update fails on an edge without a function.
std::map<std::string, IUpdater::Step> ConfigUpdater::Steps() {
  return {
      {"Updater_1_2", Logged("Updater_1_2", []() -> base::Result<void> { return {}; })},
      {"Updater_2_3", Logged("Updater_2_3", [this] { return Updater_2_3(folder_); })},
      {"Updater_3_4", Logged("Updater_3_4", [this] { return Updater_3_4(settings_, folder_); })},
      {"Updater_4_5", Logged("Updater_4_5", [this] { return Updater_4_5(folder_); })},
      {"Updater_5_6", Logged("Updater_5_6", [this] { return Updater_5_6(folder_); })},
  };
}

base::Result<int> VerifierdbUpdater::getFromVersion() {
  auto version = ReadVersionFile(folder_.Path("verifierdb_version"));
  // Only a missing file is read as the target version; an unreadable or malformed one still fails
  // the update.
  if (!version && version.error().Is(std::errc::no_such_file_or_directory)) return getToVersion();
  return version;
}

std::map<std::string, IUpdater::Step> VerifierdbUpdater::Steps() {
  return {{"Updater_1_2", Logged("Updater_1_2", []() -> base::Result<void> { return {}; })}};
}

}  // namespace z7::updater
