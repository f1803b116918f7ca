// The system inventory: what the agent reports about the PC and what its device key is
// derived from. Every operation asks the system afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/system/smbios.h"
#include "lib/utils/system_root.h"

namespace z7::system {

struct cpuInfo {
  std::string Name;
  uint32_t PhysicalCores = 0;
  uint32_t LogicalCores = 0;
};

struct osInfo {
  std::string Name;
  std::string Version;
};

struct storageInfo {
  int64_t Total = 0;
  int64_t Usage = 0;
};

class Manager {
 public:
  // Reads the system's files under `root`.
  explicit Manager(utils::SystemRoot root) : root_(std::move(root)) {}

  base::Result<std::string> Hostname() const;
  base::Result<cpuInfo> CpuInfo() const;
  std::string Platform() const;
  base::Result<osInfo> OsInfo() const;
  // Physical memory in bytes.
  base::Result<uint64_t> Memory() const;
  base::Result<HardwareIdInfo> HwIdInfo() const;
  // Despite the name, the boot time in Unix seconds.
  base::Result<int64_t> Uptime() const;
  // Size and use of the root filesystem.
  base::Result<storageInfo> StorageInfo() const;
  // True when the root filesystem sits on dm-crypt.
  base::Result<bool> IsDiskEncrypted() const;
  // The first IPv4 address of an interface that is up; empty when there is none.
  base::Result<std::string> PrimaryIP() const;
  // The UUID of the root filesystem.
  base::Result<std::string> GetSystemVolumeUuid() const;

 private:
  utils::SystemRoot root_;
};

}  // namespace z7::system
