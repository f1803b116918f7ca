// What the reports ask of the system, so that a test can stage a PC that changes.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/system/manager.h"

namespace z7::service {

class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual base::Result<std::string> Hostname() = 0;
  virtual base::Result<system::cpuInfo> CpuInfo() = 0;
  virtual base::Result<std::uint64_t> Memory() = 0;
  virtual base::Result<system::HardwareIdInfo> HwIdInfo() = 0;
  virtual base::Result<system::osInfo> OsInfo() = 0;
  virtual base::Result<std::int64_t> Uptime() = 0;
  virtual base::Result<system::storageInfo> StorageInfo() = 0;
  virtual base::Result<bool> IsDiskEncrypted() = 0;
  virtual base::Result<std::string> PrimaryIP() = 0;
  // "Linux" here.
  virtual std::string Platform() = 0;
  // The machine's architecture in the cloud's naming: "amd64", "arm64", ...
  virtual std::string Arch() = 0;
};

// The inventory of this PC.
class SystemInventory : public Inventory {
 public:
  // Reads the system's files under `root`.
  explicit SystemInventory(utils::SystemRoot root) : manager_(std::move(root)) {}

  base::Result<std::string> Hostname() override { return manager_.Hostname(); }
  base::Result<system::cpuInfo> CpuInfo() override { return manager_.CpuInfo(); }
  base::Result<std::uint64_t> Memory() override { return manager_.Memory(); }
  base::Result<system::HardwareIdInfo> HwIdInfo() override { return manager_.HwIdInfo(); }
  base::Result<system::osInfo> OsInfo() override { return manager_.OsInfo(); }
  base::Result<std::int64_t> Uptime() override { return manager_.Uptime(); }
  base::Result<system::storageInfo> StorageInfo() override { return manager_.StorageInfo(); }
  base::Result<bool> IsDiskEncrypted() override { return manager_.IsDiskEncrypted(); }
  base::Result<std::string> PrimaryIP() override { return manager_.PrimaryIP(); }
  std::string Platform() override { return manager_.Platform(); }
  std::string Arch() override;

 private:
  system::Manager manager_;
};

// The kernel's machine name (uname -m) in the cloud's naming: x86_64 is "amd64", aarch64
// "arm64", and so on; a name without a known counterpart is passed on as it is.
std::string ArchName(std::string_view machine);

}  // namespace z7::service
