#include "tools/devcloud/admin_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/base/fd_io.h"

namespace z7::devcloud {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// The value of `name=` in the endpoints file.
std::optional<std::uint16_t> PortIn(const std::string& text, std::string_view name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '=') continue;
    std::uint16_t port = 0;
    const char* first = line.data() + name.size() + 1;
    const auto [end, ec] = std::from_chars(first, line.data() + line.size(), port);
    if (ec == std::errc() && end == line.data() + line.size() && port != 0) return port;
  }
  return std::nullopt;
}

}  // namespace

base::Result<AdminClient> AdminClient::ForStateFolder(const std::string& state_folder) {
  const auto folder = std::filesystem::path(state_folder);
  auto endpoints = base::ReadWholeFile((folder / kEndpointsFile).string());
  if (!endpoints) {
    return base::Unexpected(base::Errorf("no development cloud has run on {} ({})", state_folder, endpoints.error()));
  }
  auto token = base::ReadWholeFile((folder / kTokenFile).string());
  if (!token) return base::Unexpected(base::Errorf("cannot read the administration token ({})", token.error()));
  const auto port = PortIn(*endpoints, "admin_port");
  if (!port) return base::Unexpected(base::Errorf("{} names no admin_port", (folder / kEndpointsFile).string()));
  AdminClient client;
  client.port_ = *port;
  client.token_ = std::move(*token);
  while (!client.token_.empty() && (client.token_.back() == '\n' || client.token_.back() == '\r')) client.token_.pop_back();
  return client;
}

base::Result<AdminAnswer> AdminClient::Request(const std::string& method, const std::string& target,
                                               const std::string& body) const {
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    // The blocking calls below give up when the cloud stops answering.
    const timeval limit{30, 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    request.set(http::field::authorization, "Bearer " + token_);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return AdminAnswer{response.result_int(), response.body()};
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("the development cloud on 127.0.0.1 port {} does not answer ({})", port_, e.what()));
  }
}

}  // namespace z7::devcloud
