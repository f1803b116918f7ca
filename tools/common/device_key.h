// The device's RSA key pair in the forms the installation uses: the private key as the agent
// consumes it (standard Base64 of PKCS #1 DER) and the public key as a cloud verifies with it
// (PEM SubjectPublicKeyInfo); and the stored pair opened the way the agent opens it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/key2.h"
#include "lib/utils/system_root.h"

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

// The stored key pair, opened: key2 from the k2 record, the private key unsealed with it.
// The secrets are wiped when the object goes.
struct OpenedDeviceKey {
  crypto::Key2Info record;
  crypto::Bytes key2;
  std::string private_key_base64;
  OpenedDeviceKey() = default;
  OpenedDeviceKey(OpenedDeviceKey&&) = default;
  ~OpenedDeviceKey();
};

// Which part of the pair did not open.
enum class DeviceKeyPart { kKey2, kPrivateKey };
struct DeviceKeyError {
  DeviceKeyPart part;
  base::Error error;
};

// Opens k2 and private.key at these paths with the agent's key manager, deriving key2 from the
// system under `root`. A missing k2 is an error here (the agent would make a new key2 in
// memory, under which nothing opens).
std::expected<OpenedDeviceKey, DeviceKeyError> OpenDeviceKey(const utils::SystemRoot& root,
                                                             const std::string& private_key_path,
                                                             const std::string& key2_path);

}  // namespace z7::tools
