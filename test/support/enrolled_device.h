// A device as the package installer and a first approval leave it: the device key record,
// the sealed private key, and the device random key in random.db sealed under the master key
// that the test cloud hands out.
#pragma once

#include <string>
#include <string_view>

#include "test/support/temp_root.h"
#include "test/support/test_keys.h"

namespace z7::testing {

struct DeviceSecrets {
  RsaKeyPair device_key = GenerateRsaKey();
  std::string key2 = std::string(32, 'K');
  std::string master = std::string(32, 'M');
  std::string random_key = std::string(32, 'R');
};

// Writes k2, private.key and random.db into the data folder (which must exist).
void Enroll(const TempRoot& root, const DeviceSecrets& secrets);

// The data folder of an agent installed on the fixture PC and enrolled: the PC's stored
// signature, `status`, tenant "acme", the cloud at `domain` ("host:port"), configuration
// version 6, the data/ folder of the verifier store, and what Enroll writes.
void InstallEnrolledAgent(const TempRoot& root, const DeviceSecrets& secrets, std::string_view status,
                          std::string_view domain);

// The body of the cloud's "deviceMetaKey" answer: the master key sealed under key2.
std::string MetaKeyBody(const DeviceSecrets& secrets);

}  // namespace z7::testing
