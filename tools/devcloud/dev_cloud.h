// The development cloud: one tenant's directory and devices behind the signed device
// WebSocket. It answers what a device asks (master key, status, users), keeps what a device
// reports (system information and status, activities, log extracts), and carries out what an
// administrator does (enrol, approve, restrict, remove, push notifications, errors, upgrades
// and user changes). Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tools/cloud_server/device_server.h"
#include "tools/devcloud/device_registry.h"
#include "tools/devcloud/directory.h"

namespace z7::devcloud {

struct DevCloudOptions {
  cloud::TlsIdentity tls;
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string state_folder;
  std::chrono::seconds handshake_timeout = cloud::kDefaultHandshakeTimeout;
  // Load shedding: past this many upgrades in one second (0: no limit), a device is turned
  // away with "503 Service Unavailable" and Retry-After `busy_retry_after`.
  int max_handshakes_per_second = 0;
  std::chrono::seconds busy_retry_after{10};
};

// A package the cloud serves and announced to a device.
struct PackageOffer {
  std::string url;
  std::string checksum;  // MD5, lower-case hexadecimal
};

// What an administrator may do to a device's standing in the tenant.
enum class DeviceAction { kApprove, kRestrict, kUnrestrict, kRemove };

// A device as the status page shows it.
struct DeviceView {
  Device device;  // the keys left empty
  bool connected = false;
};

class DevCloud {
 public:
  static base::Result<std::unique_ptr<DevCloud>> Start(Directory directory, const DevCloudOptions& options);
  ~DevCloud();

  std::uint16_t port() const;
  std::string tenant() const;

  // Enrols the device (see DeviceRegistry::Enrol) and returns its random-key record.
  base::Result<tools::RandomKeyRecord> Enrol(const tools::EnrolmentRecord& record, bool replace);
  // Changes the device's standing and tells it, when connected, to reconnect and learn it.
  base::Result<void> Apply(const std::string& device_id, DeviceAction action);
  // Sends a message to the connected device; fails when it is not connected.
  base::Result<void> Push(const std::string& device_id, const std::string& channel, const nlohmann::ordered_json& body);
  // Serves the package file at https://HOST:PORT/packages/<its file name> (HOST as the device
  // reaches the cloud) and sends the device "deviceUpgrade" with the build number, that URL
  // and the package's MD5. The file is read once, now.
  base::Result<PackageOffer> OfferPackage(const std::string& device_id, const std::string& build_number,
                                          const std::string& package_path, const std::string& host);
  // Changes a directory user and sends "userChangedEvent" to every connected approved device.
  // Returns the number of devices told.
  base::Result<int> ChangeUser(const std::string& username, const nlohmann::json& fields);

  // The user's one-time code of this moment, with the seconds it stays current; fails for a
  // user without a key.
  base::Result<nlohmann::ordered_json> CurrentCode(const std::string& username) const;

  std::vector<DeviceView> Devices() const;
  std::vector<nlohmann::ordered_json> Users() const;

 private:
  DevCloud(Directory directory, DeviceRegistry registry);

  // The wait that a device over the upgrade limit is asked for, or none.
  std::optional<std::chrono::seconds> Shed();
  bool Admit(const cloud::SignedUpgrade& upgrade);
  void Opened(std::shared_ptr<cloud::DeviceLink> link);
  bool Frame(const std::shared_ptr<cloud::DeviceLink>& link, const std::string& frame);
  void Closed(const std::shared_ptr<cloud::DeviceLink>& link);
  // The answer to a device's message, empty when there is none (mu_ held).
  std::string Handle(Device& device, const std::string& channel, const nlohmann::json& data);

  mutable std::mutex mu_;
  Directory directory_;
  DeviceRegistry registry_;
  std::map<std::string, std::shared_ptr<cloud::DeviceLink>> connected_;  // by device id
  std::map<std::string, std::string, std::less<>> packages_;             // by URL path
  int maxHandshakesPerSecond_ = 0;
  std::chrono::seconds busyRetryAfter_{0};
  std::chrono::steady_clock::time_point secondStart_;  // of the second the upgrades are counted in
  int handshakesThisSecond_ = 0;
  int shed_ = 0;
  std::unique_ptr<cloud::DeviceServer> server_;  // last: its callbacks use the members above
};

// The device identifier in a device's client information, or empty.
std::string DeviceIdOf(const std::string& client_info);

}  // namespace z7::devcloud
