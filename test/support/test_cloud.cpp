// The test cloud on Boost.Beast: one I/O thread, one device session at a time.
#include "test/support/test_cloud.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <utility>  // before Boost.Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "commonlib/signature/signature.h"
#include "lib/base/encoding.h"
#include "test/support/test_keys.h"

namespace z7::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using net::use_awaitable;
using WsStream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class TestCloud::Impl {
 public:
  explicit Impl(TestCloudOptions options)
      : options_(std::move(options)), tls_(ssl::context::tls_server), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(net::buffer(options_.server_cert_pem));
    tls_.use_private_key(net::buffer(options_.server_key_pem), ssl::context::pem);
    net::co_spawn(io_, AcceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      CloseSession();
      for (const auto& weak : all_) {
        if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).socket().close(ignored);
      }
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::optional<std::string> WaitForDevice(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !devices_.empty(); })) return std::nullopt;
    std::string device = devices_.front();
    devices_.pop_front();
    return device;
  }
  int refused() const {
    std::lock_guard guard(mu_);
    return refused_;
  }
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    std::string frame = received_.front();
    received_.pop_front();
    return frame;
  }

  bool Write(const std::string& data, bool text) {
    auto done = std::make_shared<std::promise<bool>>();
    auto written = done->get_future();
    net::post(io_, [this, data, text, done] { Enqueue(session_, data, text, done); });
    return written.get();
  }
  void AnswerOn(const std::string& channel, const std::string& reply_body) {
    std::lock_guard guard(mu_);
    if (reply_body.empty()) {
      answers_.erase(channel);
    } else {
      answers_[channel] = reply_body;
    }
  }
  int accepted() const {
    std::lock_guard guard(mu_);
    return accepted_;
  }
  void Stall() {
    std::lock_guard guard(mu_);
    stalled_ = true;
  }
  void Drop() { RunOnIo([this] { CloseSession(); }); }
  void DropMidFrame() {
    std::promise<void> done;
    auto finished = done.get_future();
    net::co_spawn(io_, WritePartialFrame(done), net::detached);
    finished.wait();
  }

 private:
  template <typename F>
  void RunOnIo(F f) {
    std::promise<void> done;
    auto finished = done.get_future();
    net::post(io_, [&] {
      f();
      done.set_value();
    });
    finished.wait();
  }

  void CloseSession() {
    if (session_ == nullptr) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*session_).socket().close(ignored);
    session_.reset();
  }

  // Frames are written one at a time, in the order they were asked for (I/O thread only).
  struct PendingWrite {
    std::shared_ptr<WsStream> session;
    std::string data;
    bool text;
    std::shared_ptr<std::promise<bool>> done;
  };
  void Enqueue(std::shared_ptr<WsStream> session, std::string data, bool text, std::shared_ptr<std::promise<bool>> done) {
    writes_.push_back({std::move(session), std::move(data), text, std::move(done)});
    if (!writing_) {
      writing_ = true;
      net::co_spawn(io_, DrainWrites(), net::detached);
    }
  }
  net::awaitable<void> DrainWrites() {
    while (!writes_.empty()) {
      PendingWrite write = std::move(writes_.front());
      writes_.pop_front();
      bool ok = false;
      if (write.session != nullptr) {
        try {
          write.session->text(write.text);
          co_await write.session->async_write(net::buffer(write.data), use_awaitable);
          ok = true;
        } catch (const std::exception&) {
        }
      }
      if (write.done) write.done->set_value(ok);
    }
    writing_ = false;
  }

  net::awaitable<void> WritePartialFrame(std::promise<void>& done) {
    std::shared_ptr<WsStream> session = session_;
    if (session != nullptr) {
      // A text frame header announcing 1000 bytes, followed by only a few of them.
      const std::string partial = std::string("\x81\x7e\x03\xe8", 4) + "{\"chan";
      try {
        co_await net::async_write(session->next_layer(), net::buffer(partial), use_awaitable);
      } catch (const std::exception&) {
      }
      CloseSession();
    }
    done.set_value();
  }

  net::awaitable<void> AcceptLoop() {
    while (true) {
      tcp::socket socket(io_);
      try {
        socket = co_await acceptor_.async_accept(use_awaitable);
      } catch (const std::exception&) {
        co_return;  // acceptor closed
      }
      net::co_spawn(io_, Serve(std::move(socket)), net::detached);
    }
  }

  // The device is accepted only with a signature over the request as received here.
  bool Verify(const commonlib::signature::Request& request, std::string& user_info) {
    const auto signature = base::Base64Decode(std::string(request["X-Z7-Signature"]));
    const auto text = commonlib::signature::GetSignString(request, commonlib::signature::GetSignFieldValueDefault);
    if (!signature || !text || !VerifyRsaSha256(options_.device_public_key_pem, *text, *signature)) return false;
    const auto info = base::Base64Decode(std::string(request["X-Z7-User-Info"]));
    if (!info) return false;
    user_info = *info;
    return true;
  }

  net::awaitable<void> Serve(tcp::socket socket) {
    auto ws = std::make_shared<WsStream>(std::move(socket), tls_);
    all_.push_back(ws);
    try {
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
      beast::flat_buffer buffer;
      commonlib::signature::Request request;
      co_await http::async_read(ws->next_layer(), buffer, request, use_awaitable);
      std::string user_info;
      if (!beast::websocket::is_upgrade(request) || !Verify(request, user_info)) {
        {
          std::lock_guard guard(mu_);
          ++refused_;
        }
        http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
        refusal.body() = "signature does not verify";
        refusal.prepare_payload();
        co_await http::async_write(ws->next_layer(), refusal, use_awaitable);
        co_return;
      }
      co_await ws->async_accept(request, use_awaitable);
      CloseSession();
      session_ = ws;
      {
        std::lock_guard guard(mu_);
        ++accepted_;
        devices_.push_back(user_info);
        cv_.notify_all();
      }
      co_await ReadLoop(ws);
    } catch (const std::exception&) {
      // the device went away; nothing to keep
    }
  }

  net::awaitable<void> ReadLoop(std::shared_ptr<WsStream> ws) {
    while (true) {
      beast::flat_buffer frame;
      co_await ws->async_read(frame, use_awaitable);
      std::string text = beast::buffers_to_string(frame.data());
      std::string answer;
      {
        std::lock_guard guard(mu_);
        if (stalled_) break;
        answer = AnswerFor(text);
        received_.push_back(std::move(text));
        cv_.notify_all();
      }
      if (!answer.empty()) Enqueue(ws, std::move(answer), true, nullptr);
    }
  }

  // The scripted answer to a frame of the device, or empty (mu_ held).
  std::string AnswerFor(const std::string& frame) {
    const size_t key = frame.find("\"channel\":\"");
    if (key == std::string::npos) return "";
    const size_t start = key + 11;
    const size_t end = frame.find('"', start);
    if (end == std::string::npos) return "";
    const std::string channel = frame.substr(start, end - start);
    const auto it = answers_.find(channel);
    if (it == answers_.end()) return "";
    return "{\"channel\":\"" + channel + "\",\"data\":" + it->second + "}";
  }

  TestCloudOptions options_;
  net::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::shared_ptr<WsStream> session_;  // I/O thread only
  std::vector<std::weak_ptr<WsStream>> all_;  // I/O thread only: closed at shutdown
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> devices_;
  std::deque<std::string> received_;
  int refused_ = 0;
  int accepted_ = 0;
  bool stalled_ = false;
  std::map<std::string, std::string> answers_;
  std::deque<PendingWrite> writes_;  // I/O thread only
  bool writing_ = false;             // I/O thread only
};

TestCloud::TestCloud(TestCloudOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TestCloud::~TestCloud() = default;
std::uint16_t TestCloud::port() const { return impl_->port(); }
std::optional<std::string> TestCloud::WaitForDevice(std::chrono::milliseconds timeout) { return impl_->WaitForDevice(timeout); }
int TestCloud::refused() const { return impl_->refused(); }
bool TestCloud::Send(const std::string& text) { return impl_->Write(text, true); }
void TestCloud::AnswerOn(const std::string& channel, const std::string& reply_body) { impl_->AnswerOn(channel, reply_body); }
int TestCloud::accepted() const { return impl_->accepted(); }
bool TestCloud::SendBinary(const std::string& bytes) { return impl_->Write(bytes, false); }
std::optional<std::string> TestCloud::Receive(std::chrono::milliseconds timeout) { return impl_->Receive(timeout); }
void TestCloud::Stall() { impl_->Stall(); }
void TestCloud::DropMidFrame() { impl_->DropMidFrame(); }
void TestCloud::Drop() { impl_->Drop(); }

}  // namespace z7::testing
