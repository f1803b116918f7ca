// TLS WebSocket client on Boost.Beast. Beast streams are not thread-safe, so every operation
// on the stream runs on a single I/O thread (an implicit strand); callers wait on a promise.
// Beast allows one read and one write in flight at once, which is how the conversation
// uses the connection.
#include "lib/websocket/tls_connection.h"
#include "lib/websocket/tcp_socket.h"

#include <charconv>
#include <cstring>
#include <future>
#include <thread>

#include <utility>  // before Boost.Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/base/encoding.h"
#include "lib/base/queue.h"
#include "lib/websocket/proxy_env.h"
#include "lib/websocket/retry_after.h"

namespace z7::websocket {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using net::use_awaitable;

// One text for every operation that meets a local close, whether it was pending or came later.
base::Error ClosedError() { return base::Error("use of closed network connection"); }

// Pings in a row that may go unanswered before the connection counts as dead.
constexpr int kUnansweredPings = 2;
// A frame is read in pieces of at most this size: each piece shows the peer is there, even
// while a large frame comes in slowly.
constexpr size_t kReadPiece = 64 * 1024;

// The error of a dial the server refused: with the wait it asked for when it was too busy.
base::Error RefusedUpgrade(const std::string& url, const beast::websocket::response_type& response,
                           const std::string& failure) {
  const unsigned status = response.result_int();
  const auto busy = status == 503 || status == 429;
  const auto retry_after =
      busy ? ParseRetryAfter(std::string_view(response[http::field::retry_after]), std::chrono::system_clock::now())
           : std::nullopt;
  if (!retry_after) return base::Errorf("dial {}: {}", url, failure);
  return base::Error::WithDetail(fmt::format("dial {}: {} ({} {}, retry after {} s)", url, failure, status,
                                             std::string(response.reason()), retry_after->count()),
                                 PeerAskedToWait{*retry_after});
}

// The addresses of `host`, looked up on a thread of its own: a lookup cannot be cancelled,
// so one that hangs (name servers out of reach) is abandoned at the deadline, finishes on
// its own and drops its answer into a queue nobody reads any more.
base::Result<std::vector<tcp::endpoint>> ResolveBefore(const NameLookup& lookup, const std::string& host,
                                                       const std::string& port, base::Deadline deadline) {
  using Answer = base::Result<std::vector<std::string>>;
  // Shared ownership keeps the queue alive for whichever side finishes last, and its one slot lets
  // the lookup thread deliver without a taker.
  auto answers = std::make_shared<base::Queue<Answer>>(1);
  // Everything is captured by value, because the caller may have returned before the lookup does.
  std::thread([answers, lookup, host] { answers->Offer(lookup(host)); }).detach();
  auto answer = answers->Take(deadline);
  if (!answer) return base::Unexpected(base::Errorf("lookup {}: i/o timeout", host));
  if (!*answer) return base::Unexpected(base::Errorf("lookup {}: {}", host, answer->error()));
  unsigned short port_number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // Parsing stops at the first non-digit, so "443x" is caught by the end check; "65536" is caught
  // as out of range.
  if (ec != std::errc() || end != port.data() + port.size())
    return base::Unexpected(base::Errorf("invalid port '{}'", port));
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : **answer) {
    beast::error_code bad;
    const auto address = net::ip::make_address(text, bad);
    // An address that does not parse is skipped; the lookup fails only when none is left.
    if (!bad) endpoints.emplace_back(address, port_number);
  }
  if (endpoints.empty()) return base::Unexpected(base::Errorf("lookup {}: no address", host));
  return endpoints;
}

class TlsConnection : public ConnectionInterface {
 public:
  TlsConnection() : tls_(ssl::context::tls_client), ws_(io_, tls_) {}
  // The order matters. Close makes pending operations finish, dropping the work guard lets the
  // context run out, and only then can the join return.
  ~TlsConnection() override {
    Close();
    work_.reset();
    if (ioThread_.joinable()) ioThread_.join();
  }

  base::Result<void> Dial(const DialTarget& target);
  base::Result<Frame> ReadMessage() override;
  base::Result<void> WriteMessage(int type, std::string_view data) override;
  void Close() override;

 private:
  net::awaitable<void> DialSteps(const DialTarget& target, std::optional<ProxyEndpoint> proxy,
                                 std::vector<tcp::endpoint> endpoints);
  net::awaitable<void> ProxyConnect(const DialTarget& target, const ProxyEndpoint& proxy);
  base::Result<void> PrepareTls(const std::string& host);
  void CloseOnIoThread();
  // Reads the rest of the current frame into `buffer`, piece by piece.
  template <typename Report>
  void ReadPieces(std::shared_ptr<beast::flat_buffer> buffer, Report report);
  base::Error ReadError(const beast::error_code& ec) const;
  // Every ping interval: pings, and ends a connection whose peer no longer answers.
  void KeepAliveTick();
  void ArmKeepAlive();
  // Runs `op` on the I/O thread and waits for the result it reports.
  template <typename T, typename Op>
  base::Result<T> OnIoThread(Op op);

  net::io_context io_;
  ssl::context tls_;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread ioThread_;
  beast::websocket::response_type upgradeResponse_;
  // The rest is the I/O thread's only.
  bool closed_ = false;
  std::optional<std::string> dead_;  // why the connection was closed as dead
  std::chrono::milliseconds pingInterval_{0};
  net::steady_timer keepAlive_{io_};
  bool heard_ = false;    // the peer sent something since the last tick
  bool reading_ = false;  // a read is in flight: a pong that comes is seen
  bool readGap_ = false;  // since the last tick, some time passed with no read in flight
  bool pinged_ = false;   // the last tick sent a ping
  bool pingInFlight_ = false;
  int unanswered_ = 0;  // pings in a row that nothing answered
};

base::Result<void> TlsConnection::PrepareTls(const std::string& host) {
  beast::error_code ec;
  tls_.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  if (ec) return base::Unexpected(base::Errorf("load the system trust store: {}", ec.message()));
  SSL* ssl = ws_.next_layer().native_handle();
  // Set on the SSL object itself: it took its verify mode from the context when the stream was
  // constructed, so changing the context now would have no effect on it.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  beast::error_code address_ec;
  // Parsing doubles as the test for a literal address: an error means that the host is a name.
  net::ip::make_address(host, address_ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is checked against the certificate's addresses and sent without a server name,
  // since that extension carries names only. A name is both sent, so the server can pick its
  // certificate, and checked; without the check, a trusted certificate for another host would
  // pass.
  if (!address_ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return base::Unexpected(base::Errorf("cannot verify against address {}", host));
    }
  } else if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return base::Unexpected(base::Errorf("cannot set TLS server name {}", host));
  }
  return {};
}

// Speaks plain HTTP on the TCP stream below TLS, so it has to finish before the handshake starts.
// Failures are thrown and reach the completion handler in Dial.
net::awaitable<void> TlsConnection::ProxyConnect(const DialTarget& target, const ProxyEndpoint& proxy) {
  auto& stream = beast::get_lowest_layer(ws_);
  // An IPv6 host needs brackets to separate it from the port: "::1" and "443" give "[::1]:443".
  const std::string authority = target.host.find(':') != std::string::npos ? "[" + target.host + "]:" + target.port
                                                                           : target.host + ":" + target.port;
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  if (!proxy.userinfo.empty())
    request.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(proxy.userinfo));
  co_await http::async_write(stream, request, use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body, whatever its headers say
  co_await http::async_read_header(stream, buffer, parser, use_awaitable);
  if (parser.get().result() != http::status::ok) {
    throw std::runtime_error(fmt::format("proxy {}:{} refused CONNECT to {}: {} {}", proxy.host, proxy.port, authority,
                                         parser.get().result_int(), std::string(parser.get().reason())));
  }
  // Reading the header can pull in bytes beyond it. The TLS handshake reads from the socket and
  // would never see them, so leftovers are refused.
  if (buffer.size() != 0) throw std::runtime_error("proxy sent data before the TLS handshake");
}

net::awaitable<void> TlsConnection::DialSteps(const DialTarget& target, std::optional<ProxyEndpoint> proxy,
                                              std::vector<tcp::endpoint> endpoints) {
  co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_awaitable);
  if (proxy) co_await ProxyConnect(target, *proxy);
  co_await ws_.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);

  ws_.set_option(
      beast::websocket::stream_base::decorator([headers = target.headers](beast::websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  const bool default_port = target.port == "443";
  const std::string host_header = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                                  (default_port ? "" : ":" + target.port);
  co_await ws_.async_handshake(upgradeResponse_, host_header, target.path, use_awaitable);
}

base::Result<void> TlsConnection::Dial(const DialTarget& target) {
  auto proxy = ProxyFor(target.host);
  if (!proxy) return base::Unexpected(proxy.error());
  if (auto tls = PrepareTls(target.host); !tls) return tls;
  const std::string url = fmt::format("wss://{}:{}{}", target.host, target.port, target.path);

  // The dial runs on this thread, bounded as a whole; only then does the I/O thread start.
  const base::Deadline deadline = base::Deadline::In(target.timeout);
  const std::string& host = *proxy ? (*proxy)->host : target.host;
  auto endpoints = ResolveBefore(target.lookup, host, *proxy ? (*proxy)->port : target.port, deadline);
  if (!endpoints) return base::Unexpected(base::Errorf("dial {}: {}", url, endpoints.error()));
  std::optional<std::string> failure;
  bool finished = false;
  net::co_spawn(io_, DialSteps(target, *proxy, std::move(*endpoints)), [&](std::exception_ptr error) {
    finished = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      failure = e.code().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  io_.run_for(deadline.Remaining());
  if (!finished) {
    CloseOnIoThread();  // no other thread runs the context yet
    io_.restart();
    io_.run();
    failure = "i/o timeout";
  }
  if (failure) {
    CloseOnIoThread();
    return base::Unexpected(RefusedUpgrade(url, upgradeResponse_, *failure));
  }
  KeepTcpAlive(static_cast<std::uintptr_t>(beast::get_lowest_layer(ws_).socket().native_handle()));
  // Pings, pongs and the peer's close: each shows the peer is there. Beast answers pings itself.
  ws_.control_callback([this](beast::websocket::frame_type, beast::string_view) { heard_ = true; });
  pingInterval_ = target.pingInterval;
  if (pingInterval_ > std::chrono::milliseconds(0)) ArmKeepAlive();
  io_.restart();
  work_.emplace(io_.get_executor());
  ioThread_ = std::thread([this] { io_.run(); });
  return {};
}

void TlsConnection::KeepAliveTick() {
  if (closed_) return;
  const bool heard = std::exchange(heard_, false);
  // A pong may wait unread in the socket while the reader hands a frame on; only an interval
  // read throughout counts against the peer.
  const bool read_throughout = !std::exchange(readGap_, !reading_);
  if (heard) {
    unanswered_ = 0;
  } else if (pinged_ && read_throughout) {
    ++unanswered_;
  }
  if (unanswered_ >= kUnansweredPings) {
    dead_ = fmt::format("the peer answered none of {} pings sent {} ms apart", unanswered_, pingInterval_.count());
    CloseOnIoThread();
    return;
  }
  // One ping at a time: a long write can hold the last one back.
  pinged_ = !pingInFlight_;
  if (pinged_) {
    pingInFlight_ = true;
    ws_.async_ping({}, [this](beast::error_code) { pingInFlight_ = false; });
  }
  ArmKeepAlive();
}

void TlsConnection::ArmKeepAlive() {
  keepAlive_.expires_after(pingInterval_);
  keepAlive_.async_wait([this](beast::error_code ec) {
    if (!ec) KeepAliveTick();
  });
}

// Blocks the caller until the operation reports, which it must do exactly once. Capturing locals
// by reference works because this frame waits in get. Calling it from the I/O thread would
// deadlock, as that thread would wait for itself.
template <typename T, typename Op>
base::Result<T> TlsConnection::OnIoThread(Op op) {
  std::promise<base::Result<T>> done;
  auto result = done.get_future();
  net::post(io_, [&] {
    // Checked on the I/O thread, so an operation posted after a close never starts on the stream.
    if (closed_) {
      done.set_value(base::Unexpected(ClosedError()));
      return;
    }
    op([&done](base::Result<T> value) { done.set_value(std::move(value)); });
  });
  return result.get();
}

base::Error TlsConnection::ReadError(const beast::error_code& ec) const {
  if (dead_) return base::Error(*dead_);
  return closed_ ? ClosedError() : base::Errorf("read websocket: {}", ec.message());
}

template <typename Report>
void TlsConnection::ReadPieces(std::shared_ptr<beast::flat_buffer> buffer, Report report) {
  ws_.async_read_some(*buffer, kReadPiece, [this, buffer, report](beast::error_code ec, size_t) {
    if (!ec) heard_ = true;
    if (!ec && !ws_.is_message_done()) return ReadPieces(buffer, report);
    reading_ = false;
    readGap_ = true;
    if (ec) return report(base::Unexpected(ReadError(ec)));
    report(Frame{ws_.got_text() ? kTextMessage : kBinaryMessage, beast::buffers_to_string(buffer->data())});
  });
}

base::Result<Frame> TlsConnection::ReadMessage() {
  auto buffer = std::make_shared<beast::flat_buffer>();
  return OnIoThread<Frame>([this, buffer](auto report) {
    reading_ = true;
    ReadPieces(buffer, report);
  });
}

base::Result<void> TlsConnection::WriteMessage(int type, std::string_view data) {
  // The network buffer does not own its bytes, so the write handler keeps this copy alive until
  // the write completes.
  auto payload = std::make_shared<std::string>(data);
  return OnIoThread<void>([this, type, payload](auto report) {
    // Sets the type of the next message, so it comes before the write. Anything but text goes out
    // as binary.
    ws_.text(type == kTextMessage);
    ws_.async_write(net::buffer(*payload), [this, payload, report](beast::error_code ec, size_t) {
      if (ec)
        return report(base::Unexpected(closed_ ? ClosedError() : base::Errorf("write websocket: {}", ec.message())));
      report({});
    });
  });
}

void TlsConnection::CloseOnIoThread() {
  if (closed_) return;
  closed_ = true;
  keepAlive_.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Returns only after the socket is closed, and can be called again. It must not be called on the
// I/O thread, which would wait for itself.
void TlsConnection::Close() {
  if (!ioThread_.joinable()) return;  // never opened, or closed by a failed dial already
  std::promise<void> done;
  auto closed = done.get_future();
  net::post(io_, [&] {
    CloseOnIoThread();
    done.set_value();
  });
  closed.wait();
}

}  // namespace

// Hands out a connection only after the whole dial has succeeded; on failure the object is
// destroyed here.
base::Result<std::shared_ptr<ConnectionInterface>> DialTls(const DialTarget& target) {
  auto connection = std::make_shared<TlsConnection>();
  if (auto dialled = connection->Dial(target); !dialled) return base::Unexpected(dialled.error());
  return std::shared_ptr<ConnectionInterface>(std::move(connection));
}

}  // namespace z7::websocket
