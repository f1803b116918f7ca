// Certificates of local accounts as a certificate authority would issue them, made at run
// time for the certificate-store tests.
#pragma once

#include <string>

namespace z7::testing {

struct CertSpec {
  std::string common_name;
  const char* extended_key_usage = "1.3.6.1.4.1.311.10.3.4";  // Encrypting File System; null for none
  long valid_from_days = -1;
  long valid_days = 365;
};

struct MadeCert {
  std::string pem;
  std::string sha1_hex;  // of the DER encoding
};

// A self-signed certificate with the subject "O=Velmoran, CN=<common name>".
MadeCert MakeCert(const CertSpec& spec);

}  // namespace z7::testing
