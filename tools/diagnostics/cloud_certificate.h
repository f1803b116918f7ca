// Whether this machine trusts the cloud's certificate the way the agent's connection checks
// it: the system trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured) and the domain's host
// name or address.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::tools {

// Connects to the domain (host[:port], port 443 by default) directly, without a proxy, and
// completes a TLS handshake; returns the subject of the certificate the server showed.
base::Result<std::string> CheckCloudCertificate(std::string_view domain, std::chrono::milliseconds timeout);

}  // namespace z7::tools
