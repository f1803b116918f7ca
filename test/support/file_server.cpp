// The file server on Boost.Beast: one I/O thread, a coroutine per connection.
#include "test/support/file_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <utility>  // before Boost.Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace z7::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using net::use_awaitable;

class FileServer::Impl {
 public:
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  explicit Impl(const FileServerTls* tls) : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    if (tls != nullptr) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(tls->cert_pem));
      tls_->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
    }
    // Queued before the thread starts, because run() returns at once when there is no work.
    net::co_spawn(io_, AcceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // Sockets and timers must not be used from two threads at once, so the closing is posted to
    // the I/O thread. Each pending operation then completes with an error, the coroutines return,
    // run() is left without work and the join succeeds.
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& weak : sockets_) {
        if (auto socket = weak.lock()) socket->close(ignored);
      }
      // A stalled reply waits on this timer and not on its socket, so closing the socket would not
      // wake it.
      shutdown_.cancel();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool tls() const { return tls_.has_value(); }

  // A second call for the same target replaces its reply, also while the server is running.
  void Serve(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  int requests(const std::string& target) const {
    std::lock_guard lock(mu_);
    // Uses find, so that asking about a target never requested gives 0 without adding an entry.
    auto it = counts_.find(target);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      beast::error_code ec;
      // redirect_error puts a failure into ec, where the coroutine would otherwise get an
      // exception.
      co_await acceptor_.async_accept(*socket, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;  // acceptor closed
      // Only a weak pointer is kept, so a connection's socket is closed as soon as its coroutine
      // ends; the destructor skips those.
      sockets_.push_back(socket);
      net::co_spawn(io_, Connection(socket), net::detached);
    }
  }

  net::awaitable<void> Connection(std::shared_ptr<tcp::socket> socket) {
    beast::error_code ec;
    if (tls_) {
      // The stream only refers to the socket; the shared pointer in this coroutine keeps it alive.
      beast::ssl_stream<tcp::socket&> stream(*socket, *tls_);
      co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(use_awaitable, ec));
      // A client that rejects the certificate fails the handshake, so no request of it is counted.
      if (!ec) co_await Exchange(stream);
    } else {
      co_await Exchange(*socket);
    }
  }

  template <typename Stream>
  net::awaitable<void> Exchange(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      co_await http::async_read(stream, buffer, request, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      const std::string target(request.target());
      Reply reply{Kind::kBody, 404, "not found"};
      {
        std::lock_guard lock(mu_);
        ++counts_[target];
        if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
      }
      http::response<http::string_body> response;
      response.version(11);
      response.keep_alive(request.keep_alive());
      switch (reply.kind) {
        case Kind::kBody:
          response.result(reply.status);
          response.body() = reply.body;
          break;
        case Kind::kRedirect:
          response.result(http::status::found);
          response.set(http::field::location, reply.body);
          break;
        case Kind::kUnsized: {
          response.result(http::status::ok);
          response.keep_alive(false);
          http::response_serializer<http::string_body> head(response);
          co_await http::async_write_header(stream, head, net::redirect_error(use_awaitable, ec));
          co_await net::async_write(stream, net::buffer(reply.body), net::redirect_error(use_awaitable, ec));
          co_return;  // the end of the body is the end of the connection
        }
        case Kind::kTrickle: {
          response.result(http::status::ok);
          response.content_length(reply.body.size());
          http::response_serializer<http::string_body> head(response);
          co_await http::async_write_header(stream, head, net::redirect_error(use_awaitable, ec));
          net::steady_timer pace(co_await net::this_coro::executor);
          for (size_t at = 0; at < reply.body.size(); ++at) {
            co_await net::async_write(stream, net::buffer(reply.body.data() + at, 1),
                                      net::redirect_error(use_awaitable, ec));
            if (ec) break;  // the client went, or the server goes
            pace.expires_after(std::chrono::milliseconds(100));
            co_await pace.async_wait(net::redirect_error(use_awaitable, ec));
          }
          co_return;
        }
        case Kind::kShort:
        case Kind::kStall: {
          response.result(http::status::ok);
          response.content_length(reply.body.size());
          http::response_serializer<http::string_body> head(response);
          co_await http::async_write_header(stream, head, net::redirect_error(use_awaitable, ec));
          if (reply.kind == Kind::kShort) {
            co_await net::async_write(stream, net::buffer(reply.body.data(), reply.body.size() / 2),
                                      net::redirect_error(use_awaitable, ec));
          } else {
            co_await shutdown_.async_wait(net::redirect_error(use_awaitable, ec));
          }
          co_return;  // the connection ends here, the body unfinished
        }
      }
      response.prepare_payload();
      co_await http::async_write(stream, response, net::redirect_error(use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  // Declared before the acceptor and the timer, which are built on it and must be destroyed first.
  net::io_context io_;
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  net::steady_timer shutdown_{io_, net::steady_timer::time_point::max()};  // stalled replies wait on it
  std::vector<std::weak_ptr<tcp::socket>> sockets_;                        // touched on the I/O thread only
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> counts_;
};

FileServer::FileServer(const FileServerTls* tls) : impl_(std::make_unique<Impl>(tls)) {}
// Defined here, where Impl is complete, because unique_ptr needs the whole type to delete it.
FileServer::~FileServer() = default;
std::uint16_t FileServer::port() const { return impl_->port(); }
std::string FileServer::base_url() const {
  return std::string(impl_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port());
}
void FileServer::Serve(const std::string& target, Reply reply) { impl_->Serve(target, std::move(reply)); }
int FileServer::requests(const std::string& target) const { return impl_->requests(target); }

}  // namespace z7::testing
