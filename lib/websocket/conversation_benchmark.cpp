// Envelope round trips through the conversation over loopback TLS, and the cost of opening
// one signed connection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "lib/base/queue.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/log.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"

namespace z7::websocket {
namespace {

using namespace std::chrono_literals;

// Hands every received body to the benchmark loop.
class Forward : public MessageHandlerInterface {
 public:
  void Handle(const protocol::Body& parsed) override {
    const std::string_view body = parsed.text();
    bodies.Offer(std::string(body), base::Deadline::In(10s));
  }
  base::Queue<std::string> bodies{1};
};

// Field order matters: the cloud is built from the key and the certificates, so both must be
// declared before it. The constructor body runs after all fields exist.
struct Loopback {
  Loopback() {
    logger::Logger& log = Log();
    log.SetLevel(static_cast<int>(logger::Level::kWarning));  // keep per-message log lines out of the figures
    // ProxyFor reads these variables, so a proxy set in the calling shell would be asked for
    // "localhost".
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) unsetenv(name);
    root.Write("ca.pem", pki.ca_cert_pem);
    // PrepareTls loads the default verify paths, which honour this variable, so the generated CA
    // becomes trusted for this process.
    setenv("SSL_CERT_FILE", root.Path("ca.pem").c_str(), 1);
  }
  std::string Domain() const { return "localhost:" + std::to_string(cloud.port()); }

  testing::RsaKeyPair key = testing::GenerateRsaKey();
  testing::TestPki pki = testing::MakeTestPki({"localhost"});
  testing::TempRoot root;
  testing::TestCloud cloud{{pki.server_cert_pem, pki.server_key_pem, key.public_key_pem}};
};

void BM_EnvelopeRoundTrip(benchmark::State& state) {
  Loopback loopback;
  auto conn = GetConnection("BIOS-1", "acme", loopback.Domain(), loopback.key.private_key_base64);
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  loopback.cloud.WaitForDevice(5s);
  Conversation conversation;
  conversation.Arm(*conn);
  auto forward = std::make_shared<Forward>();
  conversation.SetRouteMap(std::make_shared<MessageRoute>(MessageRoute{{"deviceStatus", forward}}));
  std::thread runner([&] { conversation.Run(); });

  const std::string inbound = R"({"channel":"deviceStatus","data":{"status":"approved"}})";
  for (auto _ : state) {
    // Cloud to agent to handler, then agent to cloud.
    loopback.cloud.Send(inbound);
    // Both waits are bounded, so a lost envelope ends the run with an error instead of a hang.
    auto body = forward->bodies.Take(base::Deadline::In(10s));
    conversation.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
    auto reply = loopback.cloud.Receive(10s);
    if (!body || !reply) {
      state.SkipWithError("an envelope was lost");
      break;
    }
  }
  // Each iteration moves two envelopes, one each way: 1000 iterations in half a second count as
  // 4000 envelopes/s.
  state.counters["envelopes/s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
  (*conn)->Close();
  // The runner uses the conversation by reference, so it must have ended before the locals are
  // destroyed.
  runner.join();
}
// Most of the work happens on other threads, so wall time is measured rather than this thread's
// CPU time.
BENCHMARK(BM_EnvelopeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SignedConnectionSetUp(benchmark::State& state) {
  // Key, certificates and server are made once, outside the timed loop.
  Loopback loopback;
  for (auto _ : state) {
    auto conn = GetConnection("BIOS-1", "acme", loopback.Domain(), loopback.key.private_key_base64);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    // The wait is inside the loop, so the figure includes the server's side of the set-up.
    loopback.cloud.WaitForDevice(5s);
    (*conn)->Close();
  }
}
BENCHMARK(BM_SignedConnectionSetUp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace z7::websocket
