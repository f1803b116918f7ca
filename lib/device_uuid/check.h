// The start-up check of the device signature, and the signature it collected, which names
// the device to the cloud for the rest of the run.
#pragma once

#include <mutex>

#include "lib/base/error.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"

namespace z7::device_uuid {

// The signature collected by the last check (empty before it); its BiosUuid is the device
// identifier. The start-up thread writes it before any worker runs and the workers read it
// afterwards; the mutex keeps that safe whatever the order.
class CurrentSignature {
 public:
  void Set(const DeviceSignature& signature);
  DeviceSignature Get() const;

 private:
  mutable std::mutex mu_;
  DeviceSignature signature_;
};

// Compares the signature of this PC (the system under `root`) with the one stored in `folder`,
// stores the new one and keeps it in `current` (even when it could not be collected whole); true
// when the device changed. A missing or unreadable stored signature fails the check.
base::Result<bool> checkDeviceSignature(const utils::SystemRoot& root, const utils::DataFolder& folder,
                                        CurrentSignature& current);

}  // namespace z7::device_uuid
