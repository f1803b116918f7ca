// The start-up check.
#include "lib/device_uuid/check.h"

#include "lib/device_uuid/collect.h"

namespace z7::device_uuid {

// Replaces the whole signature under the lock, so a reader gets either the old or the new one, not
// a mix.
void CurrentSignature::Set(const DeviceSignature& signature) {
  std::lock_guard lock(mu_);
  signature_ = signature;
}

DeviceSignature CurrentSignature::Get() const {
  std::lock_guard lock(mu_);
  return signature_;
}

base::Result<bool> checkDeviceSignature(const utils::SystemRoot& root, const utils::DataFolder& folder,
                                        CurrentSignature& current) {
  const std::string path = folder.Path("device_signature");
  auto old_signature = LoadFromFile(path);
  if (!old_signature) return base::Unexpected(old_signature.error());
  DeviceSignature new_signature;
  // The stored version is carried over, so a file with version 7 is written back with 7.
  auto collected = CollectDeviceSignature(root, old_signature->Version, new_signature);
  current.Set(new_signature);  // kept even when incomplete
  if (!collected) return base::Unexpected(collected.error());
  const bool changed = CompareSignature(*old_signature, new_signature);
  // Saved even when nothing changed. If saving fails, the caller gets the error and not the result
  // of the comparison.
  if (auto saved = SaveToFile(path, new_signature); !saved) return base::Unexpected(saved.error());
  return changed;
}

}  // namespace z7::device_uuid
