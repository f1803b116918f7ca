// The objects one run of the agent keeps its state in, as the agent's parts are given them: the
// data folder they keep it in, the flags, the configuration, the device status, the three stores, the database section,
// the device key manager, the master key with its copy at rest and the device signature. `ProcessObjects`
// (process_objects.h) owns them. The account platform and its section belong to the platform's agent (MakeAgent).
#pragma once

namespace z7::utils {
class ConfigManager;
class DataFolder;
class DeviceStatusHolder;
class FlagWatcher;
class SystemLock;
}  // namespace z7::utils
namespace z7::db {
class activityDb;
class randomDb;
class verifierDb;
}  // namespace z7::db
namespace z7::crypto {
class Key2Manager;
class MasterKeyAtRest;
class MasterKeyHolder;
}  // namespace z7::crypto
namespace z7::device_uuid {
class CurrentSignature;
}

namespace z7::service {

struct ProcessParts {
  const utils::DataFolder& dataFolder;
  utils::FlagWatcher& flags;
  utils::ConfigManager& config;
  utils::DeviceStatusHolder& deviceStatus;
  db::randomDb& randomKeys;
  db::verifierDb& verifiers;
  db::activityDb& activityCache;
  // Guards the stores' files across processes.
  utils::SystemLock& dbSection;
  // key2 and the device private key it seals.
  crypto::Key2Manager& key2;
  crypto::MasterKeyHolder& masterKey;
  // The master key's copy between runs; the hand-back wipes it with the stores.
  const crypto::MasterKeyAtRest& masterKeyAtRest;
  // The device signature collected at start; it names the device to the cloud.
  device_uuid::CurrentSignature& deviceSignature;
};

}  // namespace z7::service
