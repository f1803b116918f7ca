#include "tools/devcloud/admin_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>  // before Boost.Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "tools/devcloud/status_page.h"

namespace z7::devcloud {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
namespace local = net::local;
using nlohmann::json;
using nlohmann::ordered_json;

// In bytes, 1 MiB. A longer body makes the read throw, so the connection closes without an answer.
constexpr std::size_t kMaxBody = 1 << 20;
// Set once for a connection, so it covers reading the request and writing the answer together.
constexpr auto kRequestTime = std::chrono::seconds(10);

AdminReply Fail(unsigned status, std::string_view reason) {
  return {status, "text/plain; charset=utf-8", std::string(reason) + "\n"};
}
AdminReply Done(const ordered_json& body) { return {200, "application/json", body.dump() + "\n"}; }

bool Authorised(const std::string& token, std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  const std::string_view given = authorization.substr(kScheme.size());
  // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, so it does not reveal how much of
  // a guess was right.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

ordered_json DevicesJson(const std::vector<DeviceView>& views) {
  ordered_json out = ordered_json::array();
  for (const auto& view : views) {
    const Device& d = view.device;
    // A braced list of pairs that start with a text becomes a JSON object, and ordered_json keeps
    // the fields in the order written.
    out.push_back({{"device_id", d.enrolment.device_id},
                   {"hostname", d.enrolment.hostname},
                   {"status", StateName(d.state)},
                   {"connected", view.connected},
                   {"last_seen", d.last_seen},
                   {"system_info", d.system_info},
                   {"system_status", d.system_status},
                   {"activities", d.activities},
                   {"log_files", [&] {
                      ordered_json files = ordered_json::array();
                      // Just the names go out; the lines of the extracts are left out.
                      for (const auto& [file, lines] : d.log_extracts) files.push_back(file);
                      return files;
                    }()}});
  }
  return out;
}

std::optional<DeviceAction> ActionNamed(std::string_view name) {
  if (name == "approve") return DeviceAction::kApprove;
  if (name == "restrict") return DeviceAction::kRestrict;
  if (name == "unrestrict") return DeviceAction::kUnrestrict;
  if (name == "remove") return DeviceAction::kRemove;
  return std::nullopt;
}

// "/api/devices/7/approve" gives "api", "devices", "7", "approve". Empty parts are dropped, so
// doubled or trailing slashes change nothing. The parts are views into `path`, which must outlive
// them.
std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

AdminReply Post(DevCloud& cloud, std::string_view path, std::string_view query, const std::string& body) {
  const auto parts = PathParts(path);
  const json request = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (request.is_discarded()) return Fail(400, "the request body is not JSON");

  if (parts.size() == 2 && parts[1] == "enrol") {
    auto record = tools::DecodeEnrolment(body);
    if (!record) return Fail(400, record.error().message());
    auto answer = cloud.Enrol(*record, query == "replace=1");
    if (!answer) return Fail(409, answer.error().message());
    return {200, "application/json", tools::EncodeRandomKeyRecord(*answer)};
  }
  if (parts.size() == 4 && parts[1] == "devices" && parts[3] == "package") {
    if (!request.is_object() || !request.contains("path") || !request["path"].is_string() ||
        !request.contains("build_number") || !request["build_number"].is_string()) {
      return Fail(400, "give the package's \"path\" and \"build_number\" as texts");
    }
    const std::string host =
        request.contains("host") && request["host"].is_string() ? request["host"].get<std::string>() : "localhost";
    auto offer = cloud.OfferPackage(std::string(parts[2]), request["build_number"], request["path"], host);
    if (!offer) return Fail(409, offer.error().message());
    return Done({{"device_id", parts[2]}, {"url", offer->url}, {"checksum", offer->checksum}});
  }
  if (parts.size() == 4 && parts[1] == "devices") {
    const auto action = ActionNamed(parts[3]);
    if (!action) return Fail(404, fmt::format("no device action '{}'", parts[3]));
    auto applied = cloud.Apply(std::string(parts[2]), *action);
    if (!applied) return Fail(404, applied.error().message());
    return Done({{"device_id", parts[2]}, {"done", parts[3]}});
  }
  if (parts.size() == 5 && parts[1] == "devices" && parts[3] == "push") {
    if (parts[4] != "notifyDevice" && parts[4] != "error" && parts[4] != "deviceUpgrade") {
      return Fail(404, fmt::format("no message '{}' to push (notifyDevice, error or deviceUpgrade)", parts[4]));
    }
    if (!request.is_object()) return Fail(400, "the message body must be a JSON object");
    auto pushed = cloud.Push(std::string(parts[2]), std::string(parts[4]), request);
    if (!pushed) return Fail(409, pushed.error().message());
    return Done({{"device_id", parts[2]}, {"sent", parts[4]}});
  }
  if (parts.size() == 4 && parts[1] == "users" && parts[3] == "code") {
    auto code = cloud.CurrentCode(std::string(parts[2]));
    if (!code) return Fail(404, code.error().message());
    return Done(*code);
  }
  if (parts.size() == 3 && parts[1] == "users") {
    auto told = cloud.ChangeUser(std::string(parts[2]), request);
    if (!told) return Fail(400, told.error().message());
    return Done({{"username", parts[2]}, {"devices_told", *told}});
  }
  return Fail(404, fmt::format("nothing at POST {}", path));
}

}  // namespace

AdminReply HandleAdminRequest(DevCloud& cloud, const std::string& token, std::string_view method,
                              std::string_view target, std::string_view authorization, const std::string& body) {
  const size_t question = target.find('?');
  // "/api/enrol?replace=1" splits into "/api/enrol" and "replace=1". Without a question mark the
  // position is npos, and substr takes the whole target as the path.
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  if (method == "GET") {
    if (path == "/")
      return {200, "text/html; charset=utf-8", RenderStatusPage(cloud.tenant(), cloud.Devices(), cloud.Users())};
    if (path == "/api/devices") return Done(DevicesJson(cloud.Devices()));
    return Fail(404, fmt::format("nothing at GET {}", path));
  }
  if (method != "POST") return Fail(405, "only GET and POST");
  // Checked before the path is examined, so a caller without the token gets 401 for existing and
  // unknown paths alike.
  if (!Authorised(token, authorization))
    return Fail(401, "give the administration token (admin.token of the state folder)");
  return Post(cloud, path, query, body);
}

std::optional<AdminReply> RefusedOnThePagePort(std::string_view method, std::string_view host, std::uint16_t port) {
  if (method != "GET") return Fail(403, "administration goes through admin.sock in the cloud's state folder");
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // With port 8080, "localhost:8080" passes, while "localhost" alone or another name with that
    // port is refused.
    if (host == fmt::format("{}:{}", name, port)) return std::nullopt;
  }
  return Fail(403, fmt::format("the status page answers only for 127.0.0.1:{}", port));
}

class AdminServer::Impl {
 public:
  // The TCP listener is bound in the initialiser list, before the body unlinks the socket file, so
  // a port already in use throws while the socket of a running cloud is still in place. The thread
  // starts last: after a throw the destructor does not run, and nothing would join it.
  Impl(DevCloud& cloud, std::string token, std::uint16_t port, const std::string& socket_path)
      : cloud_(cloud),
        token_(std::move(token)),
        acceptor_(io_, {net::ip::make_address("127.0.0.1"), port}),
        local_acceptor_(io_) {
    ::unlink(socket_path.c_str());  // one a stopped cloud left; nobody else can write the state folder
    // bind creates the socket file with a mode cut by the umask, so 077 leaves it to the owner
    // from the first moment. The umask belongs to the whole process and is put back right after.
    const mode_t mask = ::umask(077);
    local_acceptor_.open();
    boost::system::error_code ec;
    // The error_code form does not throw, so the umask is restored before a failure is reported.
    local_acceptor_.bind(local::stream_protocol::endpoint(socket_path), ec);
    ::umask(mask);
    if (ec) throw boost::system::system_error(ec, "bind " + socket_path);
    local_acceptor_.listen();
    socket_path_ = socket_path;
    net::co_spawn(io_, AcceptLoop(acceptor_, true), net::detached);
    net::co_spawn(io_, AcceptLoop(local_acceptor_, false), net::detached);
    // Both accept loops are queued before this, so run() has work and does not return at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // stop() makes run() return once the handler in progress is done, and join() waits for that.
    // After it no other thread uses the members, so they can be destroyed.
    io_.stop();
    thread_.join();
    ::unlink(socket_path_.c_str());
  }
  // Asked of the socket, so a server started with port 0 reports the port the system chose.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <typename Acceptor>
  net::awaitable<void> AcceptLoop(Acceptor& acceptor, bool page_port) {
    while (true) {
      auto socket = co_await acceptor.async_accept(net::use_awaitable);
      // A connection gets its own coroutine, so the loop goes back to accepting while a client is
      // still sending.
      net::co_spawn(io_, Serve(beast::basic_stream<typename Acceptor::protocol_type>(std::move(socket)), page_port),
                    net::detached);
    }
  }

  // One request per connection; the cloud's operations are quick, except a push, which waits
  // for its frame to be written.
  template <typename Stream>
  net::awaitable<void> Serve(Stream stream, bool page_port) {
    try {
      stream.expires_after(kRequestTime);
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      co_await http::async_read(stream, buffer, parser, net::use_awaitable);
      const auto& request = parser.get();
      std::optional<AdminReply> refusal;
      // Requests over the Unix socket skip this screening, which is why POSTs can get through
      // there.
      if (page_port) {
        refusal =
            RefusedOnThePagePort(std::string(request.method_string()), std::string(request[http::field::host]), port());
      }
      // Runs without suspending on the server's one thread, so these requests reach the cloud one
      // at a time, and a slow operation delays the other connections.
      const AdminReply reply =
          refusal
              ? *refusal
              : HandleAdminRequest(cloud_, token_, std::string(request.method_string()), std::string(request.target()),
                                   std::string(request[http::field::authorization]), request.body());
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      response.set(http::field::content_type, reply.content_type);
      response.set(http::field::cache_control, "no-store");
      // Tells the client that the connection ends after this answer, as no second request is read.
      response.keep_alive(false);
      response.body() = reply.body;
      response.prepare_payload();
      co_await http::async_write(stream, response, net::use_awaitable);
      beast::error_code ignored;
      stream.socket().shutdown(Stream::socket_type::shutdown_send, ignored);
    } catch (const std::exception&) {
      // the client went away or sent no HTTP
    }
  }

  DevCloud& cloud_;
  const std::string token_;
  // Declared before the acceptors, which are built on it and must be destroyed before it.
  net::io_context io_;
  tcp::acceptor acceptor_;
  local::stream_protocol::acceptor local_acceptor_;
  std::string socket_path_;
  std::thread thread_;
};

base::Result<std::unique_ptr<AdminServer>> AdminServer::Start(DevCloud& cloud, std::string token, std::uint16_t port,
                                                              const std::string& socket_path) {
  try {
    // Plain new, because the constructor is private and make_unique could not call it.
    return std::unique_ptr<AdminServer>(
        new AdminServer(std::make_unique<Impl>(cloud, std::move(token), port, socket_path)));
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("cannot serve the administration endpoint on 127.0.0.1 port {} and {} ({})",
                                         port, socket_path, e.what()));
  }
}

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr requires in order to delete it.
AdminServer::~AdminServer() = default;
std::uint16_t AdminServer::port() const { return impl_->port(); }

}  // namespace z7::devcloud
