// The start-up check of the device signature, and the signature it collected, which names
// the device to the cloud for the rest of the process.
#pragma once

#include "lib/base/error.h"
#include "lib/device_uuid/device_signature.h"

namespace z7::device_uuid {

// Compares the signature of this PC with the stored one and stores the new one; true when
// the device changed. A missing or unreadable stored signature fails the check.
base::Result<bool> checkDeviceSignature();

// The signature collected by the last check (empty before it); its BiosUuid is the device
// identifier.
DeviceSignature CurrentDeviceSignature();

}  // namespace z7::device_uuid
