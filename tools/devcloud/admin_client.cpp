/*
 * Finds a cloud by the socket in its state folder and sends it HTTP requests, with a new
 * connection for each. ForStateFolder fills in the socket path and the token that Request then
 * uses, so a client is obtained from there.
 */
#include "tools/devcloud/admin_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/base/fd_io.h"

namespace z7::devcloud {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

}  // namespace

base::Result<AdminClient> AdminClient::ForStateFolder(const std::string& state_folder) {
  const auto folder = std::filesystem::path(state_folder);
  const std::string socket = (folder / kAdminSocketFile).string();
  std::error_code ec;
  // symlink_status does not follow links, so the name itself must be a socket. A socket left by a
  // stopped cloud passes too; Request then fails to connect.
  if (!std::filesystem::is_socket(std::filesystem::symlink_status(socket, ec))) {
    return base::Unexpected(base::Errorf("no development cloud runs on {} (no socket {})", state_folder, socket));
  }
  auto token = base::ReadWholeFile((folder / kTokenFile).string());
  if (!token) return base::Unexpected(base::Errorf("cannot read the administration token ({})", token.error()));
  AdminClient client;
  client.socket_ = socket;
  client.token_ = std::move(*token);
  // The server compares the token byte for byte, so a line end from the file would make it differ.
  while (!client.token_.empty() && (client.token_.back() == '\n' || client.token_.back() == '\r'))
    client.token_.pop_back();
  return client;
}

base::Result<AdminAnswer> AdminClient::Request(const std::string& method, const std::string& target,
                                               const std::string& body) const {
  // Asio and Beast report failures by throwing here; the catch turns them into an error result.
  try {
    net::io_context io;
    net::local::stream_protocol::socket stream(io);
    stream.connect(net::local::stream_protocol::endpoint(socket_));
    // The blocking calls below give up when the cloud stops answering.
    const timeval limit{30, 0};
    ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::authorization, "Bearer " + token_);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    // A refusal such as 404 is a successful result here; the caller has to look at the status.
    return AdminAnswer{response.result_int(), response.body()};
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("the development cloud on {} does not answer ({})", socket_, e.what()));
  }
}

}  // namespace z7::devcloud
