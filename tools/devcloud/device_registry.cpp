/*
 * Keeps the enrolled devices in a map and mirrors that map in one JSON file. Open fills the map
 * from the file, Enrol adds or replaces an entry and saves at once, and RandomKeyFor seals a key
 * already held. Find hands out a pointer for changes in place; such a change reaches the file with
 * the next Save. ToJson and FromJson must stay in step, because FromJson requires each field that
 * ToJson writes.
 */
#include "tools/devcloud/device_registry.h"

#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/crypto/aes_gcm.h"
#include "tools/common/install_files.h"

namespace z7::devcloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kKeyBytes = 32;
constexpr const char* kRegistryFile = "devices.json";
// In the order of DeviceState, whose values index this array in both directions. The words are
// also the stored form: renaming one makes files that hold the old word unreadable.
constexpr std::array kStateNames = {"staged", "approved", "restricted", "removed"};

base::Result<std::vector<std::uint8_t>> NewKey() {
  std::vector<std::uint8_t> key(kKeyBytes);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return base::Unexpected(base::Error("the random source failed"));
  }
  return key;
}

ordered_json ToJson(const Device& device) {
  ordered_json out;
  // Parsed so that the enrolment nests as an object instead of a quoted string; FromJson dumps it
  // back to text for DecodeEnrolment.
  out["enrolment"] = json::parse(tools::EncodeEnrolment(device.enrolment));
  out["master_key"] = base::Base64Encode(device.master_key);
  out["random_key"] = base::Base64Encode(device.random_key);
  out["state"] = StateName(device.state);
  out["enrolled_at"] = device.enrolled_at;
  out["last_seen"] = device.last_seen;
  out["system_info"] = device.system_info;
  out["system_status"] = device.system_status;
  out["activities"] = device.activities;
  out["log_extracts"] = device.log_extracts;
  return out;
}

// A missing or non-text field throws here and is caught in FromJson; text that decodes to another
// length than 32 bytes, say 31, comes back as an error.
base::Result<std::vector<std::uint8_t>> KeyField(const json& in, const char* key) {
  auto bytes = base::Base64Decode(in.at(key).get<std::string>());
  if (!bytes || bytes->size() != kKeyBytes) return base::Unexpected(base::Errorf("'{}' is not a 32-byte key", key));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

base::Result<Device> FromJson(const json& in) {
  try {
    Device device;
    auto enrolment = tools::DecodeEnrolment(in.at("enrolment").dump());
    if (!enrolment) return base::Unexpected(enrolment.error());
    device.enrolment = std::move(*enrolment);
    auto master = KeyField(in, "master_key");
    auto random = KeyField(in, "random_key");
    if (!master) return base::Unexpected(master.error());
    if (!random) return base::Unexpected(random.error());
    device.master_key = std::move(*master);
    device.random_key = std::move(*random);
    const auto state = in.at("state").get<std::string>();
    // The position found is the enum value: "restricted" is at index 2, which is kRestricted.
    const auto found = std::find(kStateNames.begin(), kStateNames.end(), state);
    if (found == kStateNames.end()) return base::Unexpected(base::Errorf("unknown state '{}'", state));
    device.state = static_cast<DeviceState>(found - kStateNames.begin());
    device.enrolled_at = in.at("enrolled_at").get<std::int64_t>();
    device.last_seen = in.at("last_seen").get<std::int64_t>();
    device.system_info = in.at("system_info");
    device.system_status = in.at("system_status");
    for (const auto& activity : in.at("activities")) device.activities.push_back(activity);
    device.log_extracts = in.at("log_extracts").get<std::map<std::string, std::vector<std::string>>>();
    return device;
  } catch (const json::exception& e) {
    return base::Unexpected(base::Errorf("a field is missing or of the wrong type ({})", e.what()));
  }
}

}  // namespace

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string_view StateName(DeviceState state) { return kStateNames[static_cast<size_t>(state)]; }

base::Result<DeviceRegistry> DeviceRegistry::Open(const std::string& state_folder, std::string tenant) {
  DeviceRegistry registry;
  registry.path_ = (std::filesystem::path(state_folder) / kRegistryFile).string();
  registry.tenant_ = std::move(tenant);
  // No file yet means an empty registry; the file appears with the first Save.
  if (!std::filesystem::exists(registry.path_)) return registry;
  auto text = base::ReadWholeFile(registry.path_);
  if (!text) return base::Unexpected(base::Errorf("cannot read {} ({})", registry.path_, text.error()));
  const json file = json::parse(*text, nullptr, false);
  if (!file.is_object() || !file.contains("devices") || !file.at("devices").is_object()) {
    return base::Unexpected(base::Errorf("{} is not a device registry", registry.path_));
  }
  for (const auto& [id, entry] : file.at("devices").items()) {
    auto device = FromJson(entry);
    // One bad entry fails the whole load. Skipping it would lose the device at the next Save,
    // which writes just what the map holds.
    if (!device) return base::Unexpected(base::Errorf("{}: device {}: {}", registry.path_, id, device.error()));
    registry.devices_.emplace(id, std::move(*device));
  }
  return registry;
}

base::Result<const Device*> DeviceRegistry::Enrol(const tools::EnrolmentRecord& record, bool replace) {
  if (record.tenant != tenant_) {
    return base::Unexpected(base::Errorf("the device {} was set up for tenant '{}', but this cloud serves '{}'",
                                         record.device_id, record.tenant, tenant_));
  }
  auto known = devices_.find(record.device_id);
  if (known != devices_.end()) {
    const auto& enrolled = known->second.enrolment;
    // The same identity returns before `replace` is looked at, so it keeps its keys and status and
    // writes nothing, even with --replace.
    if (enrolled.public_key_pem == record.public_key_pem && enrolled.key2 == record.key2) return &known->second;
    if (!replace) {
      return base::Unexpected(base::Errorf(
          "the device {} is enrolled with another key pair (set up again?); enrol with --replace to take the new one",
          record.device_id));
    }
  }
  // Both keys are made before the map is touched, so a failed random source leaves the registry as
  // it was.
  auto master = NewKey();
  auto random = NewKey();
  if (!master) return base::Unexpected(master.error());
  if (!random) return base::Unexpected(random.error());
  Device device;
  device.enrolment = record;
  device.master_key = std::move(*master);
  device.random_key = std::move(*random);
  device.enrolled_at = UnixSeconds();
  std::optional<Device> previous;
  // The old entry is kept for the way back; insert_or_assign then writes into the same map node,
  // so pointers from Find stay valid but show the new device.
  if (known != devices_.end()) previous = std::move(known->second);
  Device& stored = devices_.insert_or_assign(record.device_id, std::move(device)).first->second;
  // If the file cannot be written the map goes back too: a replaced device returns with its old
  // keys, a new one is erased. Otherwise memory would hold keys the file lacks.
  if (auto saved = Save(); !saved) {
    if (previous) {
      stored = std::move(*previous);
    } else {
      devices_.erase(record.device_id);
    }
    return base::Unexpected(saved.error());
  }
  return &stored;
}

base::Result<tools::RandomKeyRecord> DeviceRegistry::RandomKeyFor(const std::string& device_id) const {
  const auto known = devices_.find(device_id);
  if (known == devices_.end()) return base::Unexpected(base::Errorf("no device {} is enrolled", device_id));
  auto sealed = crypto::Encrypt(known->second.random_key, known->second.master_key);
  if (!sealed) return base::Unexpected(sealed.error());
  return tools::RandomKeyRecord{device_id, std::move(*sealed)};
}

Device* DeviceRegistry::Find(const std::string& device_id) {
  const auto known = devices_.find(device_id);
  return known == devices_.end() ? nullptr : &known->second;
}

base::Result<void> DeviceRegistry::Save() const {
  // Starts with an empty object because Open demands "devices" to be one, even when no device is
  // enrolled.
  ordered_json file{{"devices", ordered_json::object()}};
  for (const auto& [id, device] : devices_) file["devices"][id] = ToJson(device);
  return tools::ReplaceFile(path_, file.dump(1), 0600);
}

}  // namespace z7::devcloud
