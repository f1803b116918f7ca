// The devices the development cloud knows: their identity from enrolment, the keys it made
// for them, their status in the tenant, and what they last reported. Kept in one file of
// the cloud's state folder (mode 0600: it holds every device's key2 and master key), written
// whole after each change. Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tools/enrolment/enrolment.h"
#include "tools/enrolment/random_key_record.h"

namespace z7::devcloud {

// A device's status in the tenant, as the cloud keeps it.
enum class DeviceState { kStaged, kApproved, kRestricted, kRemoved };
std::string_view StateName(DeviceState state);

// Seconds since 1970, as the registry stamps enrolment and connections.
std::int64_t UnixSeconds();

inline constexpr size_t kKeptActivities = 200;

struct Device {
  tools::EnrolmentRecord enrolment;
  std::vector<std::uint8_t> master_key;
  std::vector<std::uint8_t> random_key;
  DeviceState state = DeviceState::kStaged;
  std::int64_t enrolled_at = 0;                                  // seconds since 1970
  std::int64_t last_seen = 0;                                    // last connection, seconds since 1970; 0: never
  nlohmann::ordered_json system_info;                            // the last "systemInfo" body, or null
  nlohmann::ordered_json system_status;                          // the last "systemStatus" body, or null
  std::deque<nlohmann::ordered_json> activities;                 // newest last
  std::map<std::string, std::vector<std::string>> log_extracts;  // file -> lines
};

class DeviceRegistry {
 public:
  // Opens the registry file in the folder (created when missing); fails on a file that does
  // not read back.
  static base::Result<DeviceRegistry> Open(const std::string& state_folder, std::string tenant);

  // Admits a device as "staged" with a new master key and random key. The same record again
  // returns the device as it is; another identity under a known device identifier is refused
  // unless `replace`, which gives the device new keys and status "staged".
  base::Result<const Device*> Enrol(const tools::EnrolmentRecord& record, bool replace);

  // The device random key sealed under the device's master key, for the device to store.
  base::Result<tools::RandomKeyRecord> RandomKeyFor(const std::string& device_id) const;

  Device* Find(const std::string& device_id);
  const std::map<std::string, Device>& devices() const { return devices_; }

  // Writes the registry file whole (beside it, then renamed).
  base::Result<void> Save() const;

 private:
  std::string path_;
  std::string tenant_;
  std::map<std::string, Device> devices_;
};

}  // namespace z7::devcloud
