// Opening the agent's signed connection to its cloud tenant.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commonlib/signature/signature.h"
#include "lib/base/error.h"
#include "lib/crypto/key2.h"
#include "lib/utils/config_manager.h"
#include "lib/websocket/connection_interface.h"

namespace z7::websocket {

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string privateKey;  // Base64 of the PKCS #1 DER device key
};

// Reads the tenant and the domain from `config` and the device private key through `key2`;
// the first failure is logged and returned.
base::Result<ConnectionInfo> collectConnectionInfo(utils::ConfigManager& config, const crypto::Key2Manager& key2);

// Dials "wss://<domain>/ws/v1/websocket" with the handshake signed by `private_key`.
base::Result<std::shared_ptr<ConnectionInterface>> GetConnection(
    const std::string& device_id, const std::string& tenant, const std::string& domain, const std::string& private_key,
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(45));

// X-Z7-User-Info: Base64 of {"tenant":..,"role":"device","uuid":..}.
base::Result<std::string> getClientInfoHeader(const std::string& device_id, const std::string& tenant);
// X-Z7-Signature: Base64 of the RSA signature over the request's signing string.
base::Result<std::string> getSignData(const std::string& private_key, const commonlib::signature::Request& request);

}  // namespace z7::websocket
