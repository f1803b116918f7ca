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
#include "lib/websocket/tls_connection.h"

namespace z7::websocket {

// The setting of the ping interval, in seconds (1 to 3600).
inline constexpr std::string_view kPingIntervalKey = "ping_interval_seconds";

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string privateKey;  // Base64 of the PKCS #1 DER device key
  std::chrono::seconds pingInterval{kDefaultPingInterval};
};

// Reads the tenant and the domain from `config` and the device private key through `key2`;
// the first failure is logged and returned. The ping interval is the setting's, or 30 s.
base::Result<ConnectionInfo> collectConnectionInfo(utils::ConfigManager& config, const crypto::Key2Manager& key2);

// Dials "wss://<domain>/ws/v1/websocket" with the handshake signed by `private_key`; the open
// connection pings every `ping_interval`.
base::Result<std::shared_ptr<ConnectionInterface>> GetConnection(
    const std::string& device_id, const std::string& tenant, const std::string& domain, const std::string& private_key,
    std::chrono::milliseconds handshake_timeout = kHandshakeTimeout,
    std::chrono::milliseconds ping_interval = kDefaultPingInterval);

// X-Z7-User-Info: Base64 of {"tenant":..,"role":"device","uuid":..}.
base::Result<std::string> getClientInfoHeader(const std::string& device_id, const std::string& tenant);
// X-Z7-Signature: Base64 of the RSA signature over the request's signing string.
base::Result<std::string> getSignData(const std::string& private_key, const commonlib::signature::Request& request);

}  // namespace z7::websocket
