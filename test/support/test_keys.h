// Keys and certificates that tests make at run time: a device RSA key in the form the
// installer stores it, and a throw-away certificate authority with a server certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace z7::testing {

struct RsaKeyPair {
  std::string private_key_base64;  // standard Base64 of PKCS #1 DER
  std::string public_key_pem;      // SubjectPublicKeyInfo PEM
};
RsaKeyPair GenerateRsaKey(int bits = 2048);

// True when `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `data` under the key.
bool VerifyRsaSha256(const std::string& public_key_pem, const std::string& data, const std::string& signature);

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // issued by the CA for the given DNS names and 127.0.0.1
  std::string server_key_pem;
};
TestPki MakeTestPki(const std::vector<std::string>& dns_names);

// The secret the development cloud keys its users' salts with, in tests.
inline const std::vector<std::uint8_t> kTestSaltSecret(32, 0x5a);

}  // namespace z7::testing
