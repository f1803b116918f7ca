// The signed handshake of the cloud connection: endpoint, headers and dial.
#include "lib/websocket/connection.h"

#include "commonlib/crypto/rsa_sign.h"
#include "lib/base/encoding.h"
#include "lib/crypto/key2.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"
#include "lib/utils/config_manager.h"
#include "lib/websocket/log.h"
#include "lib/websocket/tls_connection.h"

namespace z7::websocket {
namespace {

// Both signed and dialed: the signing request and the dial target must carry the same path.
constexpr std::string_view kWebsocketPath = "/ws/v1/websocket";

// Splits "host", "host:port" or "[v6]:port"; the port defaults to that of https.
void SplitHostPort(const std::string& domain, std::string& host, std::string& port) {
  port = "443";
  host = domain;
  // "[::1]:8443" has its bracket at index 4, so the host is "::1" and the port is what follows
  // index 5, "8443". "[::1]" alone keeps 443.
  if (!domain.empty() && domain.front() == '[') {
    const size_t close = domain.find(']');
    host = domain.substr(1, close - 1);
    if (close + 1 < domain.size() && domain[close + 1] == ':') port = domain.substr(close + 2);
  } else if (const size_t colon = domain.rfind(':'); colon != std::string::npos && domain.find(':') == colon) {
    // Reached only with exactly one colon, as in "localhost:8443". An unbracketed "::1" has
    // several, so it stays whole as the host and the port stays 443.
    host = domain.substr(0, colon);
    port = domain.substr(colon + 1);
  }
}

}  // namespace

base::Result<ConnectionInfo> collectConnectionInfo(utils::ConfigManager& config, const crypto::Key2Manager& key2) {
  ConnectionInfo info;
  auto tenant = config.GetConfig("tenant");
  if (!tenant) {
    Log().Error("GetConfig for tenant failed {}", tenant.error());
    return base::Unexpected(tenant.error());
  }
  info.tenant = *tenant;
  auto domain = config.GetConfig("domain");
  if (!domain) {
    Log().Error("GetConfig for domain failed {}", domain.error());
    return base::Unexpected(domain.error());
  }
  info.domain = *domain;
  auto key = key2.GetPrivateKey();
  if (!key) {
    Log().Error("GetPrivateKey failed {}", key.error());
    return base::Unexpected(key.error());
  }
  info.privateKey = std::move(*key);
  const std::int64_t ping_seconds = config.GetIntConfig(std::string(kPingIntervalKey), info.pingInterval.count());
  if (ping_seconds < 1 || ping_seconds > 3600) {
    Log().Warn("the setting {} is {}, outside 1 to 3600; pinging every {} s", kPingIntervalKey, ping_seconds,
               info.pingInterval.count());
  } else {
    info.pingInterval = std::chrono::seconds(ping_seconds);
  }
  return info;
}

base::Result<std::string> getClientInfoHeader(const std::string& device_id, const std::string& tenant) {
  // Base64 keeps the JSON's quotes and braces out of the header value.
  const std::string header =
      base::Base64Encode(protocol::Dump(protocol::WebsocketClientInfo{tenant, "device", device_id}));
  Log().Debug("Connection Info '{}'", header);
  return header;
}

// Two steps can fail, building the signing string and signing it with the key; either error goes
// back unchanged. The raw signature is binary, hence the Base64 for its header.
base::Result<std::string> getSignData(const std::string& private_key, const commonlib::signature::Request& request) {
  auto text = commonlib::signature::GetSignString(request, commonlib::signature::GetSignFieldValueDefault);
  if (!text) return base::Unexpected(text.error());
  auto signature = commonlib::crypto::RsaSignWithSha256(private_key, *text);
  if (!signature) return base::Unexpected(signature.error());
  return base::Base64Encode(*signature);
}

base::Result<std::shared_ptr<ConnectionInterface>> GetConnection(const std::string& device_id,
                                                                 const std::string& tenant, const std::string& domain,
                                                                 const std::string& private_key,
                                                                 std::chrono::milliseconds handshake_timeout,
                                                                 std::chrono::milliseconds ping_interval) {
  const std::string url = fmt::format("wss://{}{}", domain, kWebsocketPath);
  Log().Info("serverAddr is '{}'", url);

  // Input to the signing string only; the upgrade request itself is built by the client.
  commonlib::signature::Request request(boost::beast::http::verb::get, std::string(kWebsocketPath), 11);
  request.set(boost::beast::http::field::host, domain);
  auto signature = getSignData(private_key, request);
  if (!signature) return base::Unexpected(signature.error());
  auto user_info = getClientInfoHeader(device_id, tenant);
  if (!user_info) return base::Unexpected(user_info.error());

  DialTarget target;
  SplitHostPort(domain, target.host, target.port);
  target.path = std::string(kWebsocketPath);
  target.headers = {{"X-Z7-Signature", *signature}, {"X-Z7-User-Info", *user_info}};
  target.timeout = handshake_timeout;
  target.pingInterval = ping_interval;
  auto connection = DialTls(target);
  if (!connection) {
    Log().Warn("Fail to dial");
    return base::Unexpected(connection.error());
  }
  return connection;
}

}  // namespace z7::websocket
