// The floor under the conversation's envelope round trip: one message each way over a plain
// TLS connection on loopback, with no WebSocket framing, JSON or threads of the agent's own.
// The sizes are those of the conversation benchmark's envelopes.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <string>
#include <thread>

#include "test/support/test_keys.h"

namespace z7 {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr size_t kInbound = 58;   // the cloud's deviceStatus envelope
constexpr size_t kOutbound = 33;  // the agent's answer

void BM_LoopbackTlsRoundTrip(benchmark::State& state) {
  const testing::TestPki pki = testing::MakeTestPki({"localhost"});
  asio::io_context io;
  ssl::context server_tls(ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  server_tls.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.add_certificate_authority(asio::buffer(pki.ca_cert_pem));
  client_tls.set_verify_mode(ssl::verify_peer);

  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::io_context server_io;
    ssl::stream<tcp::socket> peer(server_io, server_tls);
    boost::system::error_code ec;
    acceptor.accept(peer.next_layer(), ec);
    peer.next_layer().set_option(tcp::no_delay(true));
    peer.handshake(ssl::stream_base::server, ec);
    std::string request(kOutbound, '\0');
    const std::string reply(kInbound, 'c');
    // The cloud speaks first, then waits for the answer, as in the conversation benchmark.
    while (!ec) {
      asio::write(peer, asio::buffer(reply), ec);
      if (!ec) asio::read(peer, asio::buffer(request), ec);
    }
  });

  ssl::stream<tcp::socket> client(io, client_tls);
  client.next_layer().connect(acceptor.local_endpoint());
  client.next_layer().set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(client.native_handle(), "localhost");
  client.handshake(ssl::stream_base::client);
  std::string inbound(kInbound, '\0');
  const std::string outbound(kOutbound, 'a');
  for (auto _ : state) {
    asio::read(client, asio::buffer(inbound));
    asio::write(client, asio::buffer(outbound));
  }
  boost::system::error_code ignored;
  client.next_layer().close(ignored);
  server.join();
}
BENCHMARK(BM_LoopbackTlsRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace z7
