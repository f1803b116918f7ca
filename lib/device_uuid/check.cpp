// The start-up check. The current signature is written by the start-up thread before any
// worker runs and read by them afterwards; the mutex keeps that safe whatever the order.
#include "lib/device_uuid/check.h"

#include <mutex>

#include "lib/device_uuid/collect.h"
#include "lib/utils/files.h"

namespace z7::device_uuid {
namespace {

std::mutex current_mu;
DeviceSignature& Current() {
  static DeviceSignature current;
  return current;
}

void SetCurrent(const DeviceSignature& signature) {
  std::lock_guard lock(current_mu);
  Current() = signature;
}

}  // namespace

base::Result<bool> checkDeviceSignature() {
  auto path = utils::GetDataFolder("device_signature");
  if (!path) return base::Unexpected(path.error());
  auto old_signature = LoadFromFile(*path);
  if (!old_signature) return base::Unexpected(old_signature.error());
  DeviceSignature new_signature;
  auto collected = CollectDeviceSignature(old_signature->Version, new_signature);
  SetCurrent(new_signature);  // kept even when incomplete
  if (!collected) return base::Unexpected(collected.error());
  const bool changed = CompareSignature(*old_signature, new_signature);
  if (auto saved = SaveToFile(*path, new_signature); !saved) return base::Unexpected(saved.error());
  return changed;
}

DeviceSignature CurrentDeviceSignature() {
  std::lock_guard lock(current_mu);
  return Current();
}

}  // namespace z7::device_uuid
