// The device signature: the hardware identities of the PC, stored in the file
// "device_signature" of the data folder and compared at every start.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace z7::device_uuid {

struct DeviceSignature {
  int Version = 0;
  std::string BiosUuid;
  std::vector<std::string> DiskUuids;
  std::vector<std::string> MacAddrs;
  bool operator==(const DeviceSignature&) const = default;
};

// Compact JSON with the keys in stored order; an empty list is written as null.
std::string EncodeSignature(const DeviceSignature& signature);
// Decodes stored JSON: unknown keys are ignored, missing ones and null lists stay empty, a
// value of the wrong type fails the whole record.
base::Result<DeviceSignature> DecodeSignature(std::string_view json);

// The record as one log value: {version bios_uuid [disks] [macs]}.
std::string FormatSignature(const DeviceSignature& signature);

base::Result<DeviceSignature> LoadFromFile(const std::string& path);
// Writes the file whole with mode 0600.
base::Result<void> SaveToFile(const std::string& path, const DeviceSignature& signature);

// True when the device changed: the BIOS UUID is worth 50, a shared MAC address 25, a shared
// disk serial 25, and 50 or less is a different device. The records are logged.
bool CompareSignature(const DeviceSignature& old_signature, const DeviceSignature& new_signature);

}  // namespace z7::device_uuid
