// The device server on Boost.Beast: one I/O thread, coroutines per connection.
#include "tools/cloud_server/device_server.h"

#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>  // before Boost.Asio: its awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "commonlib/signature/signature.h"
#include "lib/base/encoding.h"

namespace z7::cloud {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using net::use_awaitable;
using WsStream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

bool VerifyRsaSha256(const std::string& public_key_pem, std::string_view data, std::string_view signature) {
  // The BIO reads straight from the string without copying it, so public_key_pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // Only 1 means success; OpenSSL also reports errors as zero or negative values, so the result is
  // not used as a truth value. With no padding set, an RSA key is checked with PKCS #1 v1.5.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Keeps a reference to the request, so it must not outlive it; Serve holds both in the same
// coroutine frame.
class ReceivedUpgrade final : public SignedUpgrade {
 public:
  explicit ReceivedUpgrade(const commonlib::signature::Request& request) : request_(request) {
    // A header that does not decode leaves client_info_ empty, which Serve refuses before asking
    // admit.
    if (auto info = base::Base64Decode(std::string(request["X-Z7-User-Info"]))) client_info_ = std::move(*info);
  }
  const std::string& client_info() const override { return client_info_; }
  bool SignedBy(const std::string& public_key_pem) const override {
    const auto signature = base::Base64Decode(std::string(request_["X-Z7-Signature"]));
    const auto text = commonlib::signature::GetSignString(request_, commonlib::signature::GetSignFieldValueDefault);
    // Fails as well when the signature is not Base64 or no signing string can be built from the
    // request.
    return signature && text && VerifyRsaSha256(public_key_pem, *text, *signature);
  }

 private:
  const commonlib::signature::Request& request_;
  std::string client_info_;
};

// What outlives the server for links that are still held: the I/O context their sockets
// belong to, and whether it still runs.
struct Core {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};

  // Runs `f` on the I/O thread; false once the server has stopped, when nothing runs.
  template <typename F>
  bool Post(F&& f) {
    // The check and the post share one lock, so whatever is accepted is queued before Stop sets
    // the flag and is still run by its poll.
    std::lock_guard guard(mu);
    if (stopped) return false;
    net::post(io, std::forward<F>(f));
    return true;
  }
  // After the I/O thread has ended: runs what was posted meanwhile, then refuses more.
  void Stop() {
    {
      std::lock_guard guard(mu);
      stopped = true;
    }
    // The context counts as stopped once run() has returned, and poll would do nothing without a
    // restart. Running the leftovers releases callers still waiting in RunOnIo.
    io.restart();
    io.poll();
  }

 private:
  std::mutex mu;
  bool stopped = false;
};

}  // namespace

// One device's connection as its holders see it. Its methods hand their work to the I/O thread,
// which alone touches the stream and the write queue. A link may outlive the server: it shares the
// Core, and once that is stopped, posts are refused.
class Link final : public DeviceLink, public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Core> core, std::shared_ptr<WsStream> ws, std::string client_info)
      : core_(std::move(core)), ws_(std::move(ws)), client_info_(std::move(client_info)) {}

  const std::string& client_info() const override { return client_info_; }

  void Send(std::string data, bool text, std::function<void(bool)> done) override {
    // Shared between the lambda and this function, so that `done` is still at hand here when the
    // post is refused.
    auto queued = std::make_shared<PendingWrite>(PendingWrite{std::move(data), text, std::move(done)});
    const bool posted = core_->Post([self = shared_from_this(), queued] {
      self->writes_.push_back(std::move(*queued));
      // Beast allows one write at a time on a stream, so a single coroutine drains the queue in
      // order; a second Send only adds to it.
      if (!self->writing_) {
        self->writing_ = true;
        net::co_spawn(self->core_->io, DrainWrites(self), net::detached);
      }
    });
    // Reports the failure on the caller's thread; for accepted posts `done` runs where the queue
    // is drained, so it must not block there.
    if (!posted && queued->done) queued->done(false);
  }

  void Close() override {
    RunOnIo([this] { CloseNow(); });
  }

  void SendRawAndClose(std::string bytes) override {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because this function waits until the coroutine has finished.
    // The wait also means it must not be called on the I/O thread, which has to run that
    // coroutine.
    if (!core_->Post([&] { net::co_spawn(core_->io, WriteRawAndClose(std::move(bytes), done), net::detached); }))
      return;
    finished.wait();
  }

  void Ping(std::string payload) override {
    (void)core_->Post([self = shared_from_this(), payload = std::move(payload)] {
      beast::websocket::ping_data data(payload.substr(0, 125));  // the most a ping carries
      self->ws_->async_ping(data, [self](beast::error_code) {});
    });
  }

  // I/O thread only.
  void CloseNow() {
    beast::error_code ignored;
    // Closes the TCP socket with neither a WebSocket nor a TLS goodbye. A pending read then fails,
    // which ends the loop in Serve and leads to the closed callback.
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  struct PendingWrite {
    std::string data;
    bool text;
    std::function<void(bool)> done;
  };

  template <typename F>
  void RunOnIo(F f) {
    // On the I/O thread, as when a callback closes a link, waiting for a posted task would block
    // the very thread that has to run it.
    if (core_->io.get_executor().running_in_this_thread()) return f();
    std::promise<void> done;
    auto finished = done.get_future();
    // `f` and `done` live on this stack, so the wait below must not be skipped after a successful
    // post.
    if (!core_->Post([&] {
          f();
          done.set_value();
        })) {
      return;
    }
    finished.wait();
  }

  // The link comes in as a parameter, copied into the coroutine's frame when it is made: the
  // coroutine starts only later on the I/O thread, by when every other holder of a device that
  // has just gone may have let go of it.
  static net::awaitable<void> DrainWrites(std::shared_ptr<Link> self) {
    while (!self->writes_.empty()) {
      // Moved into the coroutine's frame, which keeps the bytes alive until async_write completes.
      PendingWrite write = std::move(self->writes_.front());
      self->writes_.pop_front();
      bool ok = false;
      try {
        // The text or binary choice is a setting of the stream, so it is set anew for each
        // message.
        self->ws_->text(write.text);
        co_await self->ws_->async_write(net::buffer(write.data), use_awaitable);
        ok = true;
      } catch (const std::exception&) {}
      // Called after failures too, so a sender waiting for the outcome is released.
      if (write.done) write.done(ok);
    }
    // Nothing suspends between finding the queue empty and this line, so no Send on the I/O thread
    // can slip in and be left without a writer.
    self->writing_ = false;
  }

  net::awaitable<void> WriteRawAndClose(std::string bytes, std::promise<void>& done) {
    try {
      // Writes to the TLS stream beneath the WebSocket layer, so the bytes go out without a frame
      // header and may be deliberately incomplete.
      co_await net::async_write(ws_->next_layer(), net::buffer(bytes), use_awaitable);
    } catch (const std::exception&) {}
    // Reached after a failed write as well, so the caller in SendRawAndClose is released either
    // way.
    CloseNow();
    done.set_value();
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<WsStream> ws_;
  const std::string client_info_;
  std::deque<PendingWrite> writes_;  // I/O thread only
  bool writing_ = false;             // I/O thread only
};

// Owns the listener and the single I/O thread on which all connections and callbacks run, so a
// callback that blocks holds up every device.
class DeviceServer::Impl {
 public:
  Impl(const TlsIdentity& tls, const std::string& address, std::uint16_t port, DeviceServerCallbacks callbacks,
       std::chrono::seconds handshake_timeout)
      : core_(std::make_shared<Core>()),
        acceptor_(core_->io, {net::ip::make_address(address), port}),
        callbacks_(std::move(callbacks)),
        handshakeTimeout_(handshake_timeout) {
    core_->tls.use_certificate_chain(net::buffer(tls.certificate_chain_pem));
    core_->tls.use_private_key(net::buffer(tls.private_key_pem), ssl::context::pem);
    // The identity is loaded and the accept loop queued before the thread starts, so no connection
    // is served with a half-prepared TLS context.
    net::co_spawn(core_->io, AcceptLoop(), net::detached);
    thread_ = std::thread([this] { core_->io.run(); });
  }

  ~Impl() {
    // Closing the sockets makes the pending operations fail, the coroutines end, and run() returns
    // for lack of work. Only then can join return, and `this` stays valid for the coroutines until
    // it does.
    core_->Post([this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).socket().close(ignored);
      }
    });
    thread_.join();
    core_->Stop();
  }

  // Shows the port actually bound, which matters when the server was created with port 0.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> AcceptLoop() {
    while (true) {
      tcp::socket socket(core_->io);
      try {
        socket = co_await acceptor_.async_accept(use_awaitable);
      } catch (const std::exception&) {
        co_return;  // listener closed
      }
      // Each connection gets its own coroutine, so a slow handshake does not delay the next
      // accept.
      net::co_spawn(core_->io, Serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> Serve(tcp::socket socket) {
    auto ws = std::make_shared<WsStream>(std::move(socket), core_->tls);
    // Drops the entries of streams that are gone, so the list does not grow with every connection
    // ever made.
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(ws);
    std::shared_ptr<Link> link;
    try {
      // Until the upgrade is done every step runs against one deadline; then the connection
      // lives as long as the device keeps it.
      beast::get_lowest_layer(*ws).expires_after(handshakeTimeout_);
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
      beast::flat_buffer buffer;
      commonlib::signature::Request request;
      // Read through the TLS layer rather than by the WebSocket stream, so the request can be
      // inspected and answered with plain HTTP before any upgrade.
      co_await http::async_read(ws->next_layer(), buffer, request, use_awaitable);
      // A GET that asks for no upgrade is a download and needs no signature; other requests
      // without an upgrade end in the refusal below.
      if (!beast::websocket::is_upgrade(request) && request.method() == http::verb::get) {
        co_await AnswerDownload(*ws, request);
        co_return;
      }
      // Asked before the signature is checked, so an upgrade turned away here does not count as
      // refused. A wait of 30 seconds is sent as "Retry-After: 30".
      if (const auto wait =
              beast::websocket::is_upgrade(request) && callbacks_.shed ? callbacks_.shed() : std::nullopt) {
        http::response<http::string_body> busy{http::status::service_unavailable, request.version()};
        busy.set(http::field::retry_after, std::to_string(wait->count()));
        busy.body() = "too many devices at once";
        busy.prepare_payload();
        co_await http::async_write(ws->next_layer(), busy, use_awaitable);
        co_return;
      }
      ReceivedUpgrade upgrade(request);
      // The tests run left to right, so admit sees only real upgrades with client information.
      if (!beast::websocket::is_upgrade(request) || upgrade.client_info().empty() || !callbacks_.admit(upgrade)) {
        if (callbacks_.refused) callbacks_.refused();
        http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
        refusal.body() = "signature does not verify";
        refusal.prepare_payload();
        co_await http::async_write(ws->next_layer(), refusal, use_awaitable);
        co_return;
      }
      // Given the request already read above; the stream would otherwise wait for another one.
      co_await ws->async_accept(request, use_awaitable);
      beast::get_lowest_layer(*ws).expires_never();
      link = std::make_shared<Link>(core_, ws, upgrade.client_info());
      if (callbacks_.pong) {
        // The stream stores this callback and the link owns the stream, so a shared pointer here
        // would keep both alive for good. Beast calls it during reads, so no pongs are reported
        // once reading has stopped.
        ws->control_callback(
            [this, weak = std::weak_ptr<Link>(link)](beast::websocket::frame_type kind, beast::string_view payload) {
              auto held = weak.lock();
              if (kind == beast::websocket::frame_type::pong && held) callbacks_.pong(held, std::string(payload));
            });
      }
      // Runs before the first read, so the owner knows the link before any of its frames arrive.
      if (callbacks_.opened) callbacks_.opened(link);
      while (true) {
        beast::flat_buffer frame;
        // Completes with a whole message, its fragments joined; the frame callback is not told
        // whether it was text or binary.
        co_await ws->async_read(frame, use_awaitable);
        // The owner stopped reading: the connection stays open and writable.
        if (!callbacks_.frame(link, beast::buffers_to_string(frame.data()))) co_return;
      }
    } catch (const std::exception&) {
      // the device went away
    }
    // Reached only through an exception. A connection refused earlier has no link, and an owner
    // that stopped reading has left above, so neither is reported as closed.
    if (link && callbacks_.closed) callbacks_.closed(link);
  }

  // The callback gets the request target as sent, including any query. Without a callback, or when
  // it returns nothing, the answer is 404.
  net::awaitable<void> AnswerDownload(WsStream& ws, const commonlib::signature::Request& request) {
    std::optional<std::string> body;
    if (callbacks_.download)
      body = callbacks_.download(std::string_view(request.target().data(), request.target().size()));
    http::response<http::string_body> reply{body ? http::status::ok : http::status::not_found, request.version()};
    reply.set(http::field::content_type, body ? "application/vnd.debian.binary-package" : "text/plain");
    reply.keep_alive(false);
    reply.body() = body ? std::move(*body) : std::string("not found");
    reply.prepare_payload();
    co_await http::async_write(ws.next_layer(), reply, use_awaitable);
    // Ends the TLS session properly, so the client can tell a complete reply from a cut one. An
    // error here is caught in Serve.
    co_await ws.next_layer().async_shutdown(use_awaitable);
  }

  // Declared before the acceptor, which is built on its I/O context and must be destroyed first.
  std::shared_ptr<Core> core_;
  tcp::acceptor acceptor_;
  DeviceServerCallbacks callbacks_;
  const std::chrono::seconds handshakeTimeout_;
  std::vector<std::weak_ptr<WsStream>> streams_;  // I/O thread only: closed at shutdown
  std::thread thread_;
};

DeviceServer::DeviceServer(const TlsIdentity& tls, const std::string& address, std::uint16_t port,
                           DeviceServerCallbacks callbacks, std::chrono::seconds handshake_timeout)
    : impl_(std::make_unique<Impl>(tls, address, port, std::move(callbacks), handshake_timeout)) {}
DeviceServer::~DeviceServer() = default;
std::uint16_t DeviceServer::port() const { return impl_->port(); }

}  // namespace z7::cloud
