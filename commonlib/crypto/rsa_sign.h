// RSA signatures for request signing: RSASSA-PKCS1-v1_5 over SHA-256 with a PKCS #1 key.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::commonlib::crypto {

// Signs `data` with the key given as standard Base64 of a PKCS #1 DER RSA private key and
// returns the raw signature bytes. White space around and inside the Base64 text (line
// breaks of a wrapped or migrated key text) is ignored.
base::Result<std::string> RsaSignWithSha256(std::string_view private_key, std::string_view data);

}  // namespace z7::commonlib::crypto
