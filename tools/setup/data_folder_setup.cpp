#include "tools/setup/data_folder_setup.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "lib/base/fd_io.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key_at_rest.h"
#include "lib/utils/config_manager.h"
#include "lib/device_uuid/collect.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/logger/logger.h"
#include "lib/updater/updaters.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"
#include "tools/common/agent_socket.h"
#include "tools/common/device_key.h"
#include "tools/common/install_files.h"

namespace z7::tools {
namespace {

namespace fs = std::filesystem;

// The layout of device_signature since the configuration's step 4 -> 5.
constexpr int kSignatureVersion = 1;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSecretMode = 0600;

struct DefaultSetting {
  std::string_view key;
  std::optional<std::string> AgentSettings::*value;
  std::string_view fallback;  // empty: required for a new installation
};
constexpr DefaultSetting kSettings[] = {
    {"tenant", &AgentSettings::tenant, ""},
    {"domain", &AgentSettings::domain, ""},
    {"report_status_period", &AgentSettings::report_status_period, "3600"},
    {"2way_sync_period", &AgentSettings::two_way_sync_period, "43200"},
    {"login_timeout", &AgentSettings::login_timeout, "5"},
};

// Stores bound to the identity: the random-key store holds keys sealed under the master key
// the cloud gave the old identity, and the verifier store is keyed by one of them.
constexpr std::string_view kIdentityBoundStores[] = {"random.db", "data/verifier.db"};
// The master key's copy at rest opens the stores of the old identity.
constexpr std::string_view kIdentityBoundFiles[] = {"verifierdb_version", crypto::kSealedMasterKeyFile};
// Files that only exist once the agent has run on the folder.
constexpr std::string_view kAgentStores[] = {"random.db", "activity.db", "data/verifier.db"};

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("tool_setup", "");
  return log;
}

std::string In(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes what this run created when it fails before the folder is complete.
class CreatedFolderGuard {
 public:
  explicit CreatedFolderGuard(std::string created) : created_(std::move(created)) {}
  ~CreatedFolderGuard() {
    if (created_.empty()) return;
    std::error_code ignored;
    fs::remove_all(created_, ignored);
  }
  void Keep() { created_.clear(); }

 private:
  std::string created_;
};

base::Result<void> RemoveStore(const std::string& path) {
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + std::string(suffix);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(base::Error::FromErrno(errno, "remove " + file));
    }
  }
  return {};
}

// Opens a key pair the way the agent does: k2 read, key2 derived, private.key unsealed.
base::Result<OpenedDeviceKey> OpenIdentity(const utils::SystemRoot& root, const std::string& private_key_path,
                                           const std::string& key2_path) {
  auto opened = OpenDeviceKey(root, private_key_path, key2_path);
  if (!opened) return base::Unexpected(opened.error().error);
  return std::move(*opened);
}

base::Result<DeviceIdentity> KeptIdentity(const utils::SystemRoot& root, const std::string& folder,
                                          const std::string& device_id) {
  auto opened = OpenIdentity(root, In(folder, crypto::kPrivateKeyFile), In(folder, crypto::kKey2File));
  if (!opened) return base::Unexpected(opened.error());
  auto public_key = PublicKeyOf(opened->private_key_base64);
  if (!public_key) return base::Unexpected(public_key.error());
  return DeviceIdentity{device_id, std::move(*public_key), opened->key2, false};
}

// A new key pair, its private half sealed under a new key2 record. Both files are written
// beside their final names and read back as the agent reads them before they replace anything.
base::Result<DeviceIdentity> CreateIdentity(const utils::SystemRoot& root, const utils::DataFolder& data,
                                            const std::string& device_id) {
  const std::string& folder = data.dir();
  auto key = GenerateDeviceKey();
  if (!key) return base::Unexpected(key.error());
  const std::string private_key_path = In(folder, crypto::kPrivateKeyFile), key2_path = In(folder, crypto::kKey2File);
  const std::string private_key_staged = StagingPath(private_key_path), key2_staged = StagingPath(key2_path);
  auto discard_staged = [&] {
    ::unlink(private_key_staged.c_str());
    ::unlink(key2_staged.c_str());
  };
  discard_staged();

  utils::ConfigManager settings(data);  // the data folder's derivation texts, as the agent reads them
  crypto::Key2Manager fresh(crypto::DefaultSystemIdentity(root), settings, private_key_staged, key2_staged);
  base::Result<void> written = fresh.Init();  // no record there yet: a new one, in memory
  if (written) written = fresh.info().SaveToFile(key2_staged);
  if (written) written = fresh.SetPrivateKey(key->private_key_base64);
  auto opened = written ? OpenIdentity(root, private_key_staged, key2_staged) : base::Unexpected(written.error());
  if (opened && opened->private_key_base64 != key->private_key_base64) {
    opened = base::Unexpected(base::Error("the unsealed key differs from the one sealed"));
  }
  OPENSSL_cleanse(key->private_key_base64.data(), key->private_key_base64.size());
  if (!opened) {
    discard_staged();
    return base::Unexpected(base::Errorf("cannot seal the device key under key2 ({})", opened.error()));
  }
  DeviceIdentity identity{device_id, std::move(key->public_key_pem), opened->key2, true};
  if (auto committed = CommitStaged(private_key_staged, private_key_path); !committed) {
    discard_staged();
    return base::Unexpected(committed.error());
  }
  if (auto committed = CommitStaged(key2_staged, key2_path); !committed) return base::Unexpected(committed.error());
  return identity;
}

base::Result<void> WriteSettings(const std::string& folder, const AgentSettings& settings) {
  for (const DefaultSetting& setting : kSettings) {
    const std::string path = In(folder, setting.key);
    const auto& given = settings.*setting.value;
    if (!given && Exists(path)) continue;
    const std::string value = given ? *given : std::string(setting.fallback);
    if (auto written = ReplaceFile(path, value, kSecretMode); !written) return written;
  }
  // The verifier store is keyed by the agent itself unless the folder already says otherwise.
  if (const std::string path = In(folder, "file_protection"); !Exists(path)) {
    if (auto written = ReplaceFile(path, "agent", kSecretMode); !written) return written;
  }
  // Everything here is in the configuration's current layout.
  return ReplaceFile(In(folder, "config_version"), std::to_string(updater::ConfigUpdater::kLayoutVersion), kSecretMode);
}

base::Result<void> WriteStatus(const std::string& folder) {
  return ReplaceFile(In(folder, utils::kDeviceStatusFile), utils::status::kNewlyInstalled, kSecretMode);
}

base::Result<void> RemoveIdentityBoundStores(const std::string& folder) {
  for (std::string_view store : kIdentityBoundStores) {
    if (auto removed = RemoveStore(In(folder, store)); !removed) return removed;
  }
  for (std::string_view file : kIdentityBoundFiles) {
    if (const std::string path = In(folder, file); ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(base::Error::FromErrno(errno, "remove " + path));
    }
  }
  return {};
}

// Whether the agent has taken the device over, judged from what it leaves in the folder.
bool AgentTookOver(const std::string& folder, const std::string& status) {
  if (!status.empty()) return status != utils::status::kNewlyInstalled;
  for (std::string_view store : kAgentStores) {
    if (Exists(In(folder, store))) return true;
  }
  return false;
}

}  // namespace

const base::Error& ErrDeviceEnrolled() {
  static const base::Error error("the device is already enrolled");
  return error;
}

const base::Error& ErrAgentRunning() {
  static const base::Error error("the agent is running");
  return error;
}

base::Result<DataFolderOutcome> LayDownDataFolder(const utils::SystemRoot& root, const utils::DataFolder& data,
                                                  const AgentSettings& settings, bool replace_identity) {
  const std::string& folder = data.dir();
  const std::string socket = AgentSocketPath(root);
  if (AgentAnswers(socket)) {
    return base::Unexpected(
        base::Errorf("{} (it answers on {}): stop it before setting the device up", ErrAgentRunning(), socket));
  }

  DataFolderOutcome outcome{folder, {}, {}};
  outcome.status_before = base::ReadWholeFile(In(folder, utils::kDeviceStatusFile)).value_or("");
  const bool taken_over = AgentTookOver(folder, outcome.status_before);
  if (taken_over && !replace_identity) {
    const std::string why = outcome.status_before.empty() ? "the agent's stores exist"
                                                          : fmt::format("device status '{}'", outcome.status_before);
    return base::Unexpected(base::Errorf(
        "{} ({} in {}): give --force to make it a new device with a new identity, which the cloud must enrol again",
        ErrDeviceEnrolled(), why, folder));
  }
  for (const DefaultSetting& setting : kSettings) {
    if (setting.fallback.empty() && !(settings.*setting.value) && !Exists(In(folder, setting.key))) {
      return base::Unexpected(base::Error(fmt::format("--{} is required: {} has none yet", setting.key, folder)));
    }
  }
  device_uuid::DeviceSignature signature;
  if (auto collected = device_uuid::CollectDeviceSignature(root, kSignatureVersion, signature); !collected) {
    return base::Unexpected(base::Errorf("cannot collect the signature of this PC ({})", collected.error()));
  }

  // From here on the folder changes; one this run creates is removed again if a step fails.
  auto created = MakeFolders(folder, kFolderMode);
  if (!created) return base::Unexpected(created.error());
  CreatedFolderGuard guard(*created);
  if (auto made = MakeFolders(In(folder, "log"), kFolderMode); !made) return base::Unexpected(made.error());
  // The verifier store's folder: the agent creates the store in it but not the folder.
  if (auto made = MakeFolders(In(folder, "data"), kFolderMode); !made) return base::Unexpected(made.error());
  logger::ResetLogPathAndLogLevel(In(folder, "log/install.log"), In(folder, "component.debug"));
  Log().Info("Set-up of {} (device status before: '{}')", folder, outcome.status_before);

  if (taken_over) {
    // The status goes first: should this run stop half-way, the folder reads as set up but not
    // started, which the next run completes without --force.
    if (auto written = WriteStatus(folder); !written) return base::Unexpected(written.error());
    if (auto removed = RemoveIdentityBoundStores(folder); !removed) return base::Unexpected(removed.error());
    Log().Info("Removed the stores bound to the previous identity");
  }

  std::optional<DeviceIdentity> identity;
  if (!replace_identity) {
    auto kept = KeptIdentity(root, folder, signature.BiosUuid);
    if (kept)
      identity = std::move(*kept);
    else if (Exists(In(folder, crypto::kKey2File)) || Exists(In(folder, crypto::kPrivateKeyFile))) {
      Log().Warn("The stored device key does not open ({}); a new one is made", kept.error());
    }
  }
  if (!identity) {
    auto created = CreateIdentity(root, data, signature.BiosUuid);
    if (!created) return base::Unexpected(created.error());
    identity = std::move(*created);
    Log().Info("Made a new device key pair for device {}", signature.BiosUuid);
  }
  outcome.identity = std::move(*identity);

  if (auto written = WriteSettings(folder, settings); !written) return base::Unexpected(written.error());
  const std::string signature_path = In(folder, "device_signature");
  if (auto written = ReplaceFile(signature_path, device_uuid::EncodeSignature(signature), kSecretMode); !written) {
    return base::Unexpected(written.error());
  }
  // Last, so that a folder without its status is one the next run completes.
  if (outcome.status_before != utils::status::kNewlyInstalled || taken_over) {
    if (auto written = WriteStatus(folder); !written) return base::Unexpected(written.error());
  }
  guard.Keep();
  Log().Info("Set-up of {} done: device {}, status {}", folder, signature.BiosUuid, utils::status::kNewlyInstalled);
  return outcome;
}

}  // namespace z7::tools
