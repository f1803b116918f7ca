// The device's RSA key pair in the forms the installation uses: the private key as the agent
// consumes it (standard Base64 of PKCS #1 DER) and the public key as a cloud verifies with it
// (PEM SubjectPublicKeyInfo).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::tools {

inline constexpr int kDeviceKeyBits = 2048;

struct DeviceKey {
  std::string private_key_base64;
  std::string public_key_pem;
};

// A fresh RSA key pair from the system's secure random source.
base::Result<DeviceKey> GenerateDeviceKey(int bits = kDeviceKeyBits);

// The public half of a private key in the agent's form; fails on text that is not one.
base::Result<std::string> PublicKeyOf(std::string_view private_key_base64);

}  // namespace z7::tools
