// Framed request/response round trips over the sign-in socket, in the clear and encrypted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "lib/ipc/respond.h"
#include "lib/ipc/server.h"
#include "test/support/ipc_client.h"
#include "test/support/temp_root.h"

namespace z7::ipc {
namespace {

// Handed out by SignInAtOnce and given to the client, so both ends encrypt with the same key.
const srp::SecretBytes kKey(kSessionKeySize, 0x33);

// Does almost no work, which leaves framing, JSON, dispatch and encryption as the measured cost.
class Echo : public IHandler {
 public:
  Response Handle(std::string_view data) override {
    Response response;
    response.SetData(true, Json{{"echo", data}});
    return response;
  }
  void AfterHandle(const Response&) override {}
};

// The answer goes out in the clear because signIn stacks encryption only after this returns. The
// client must therefore read it before switching to kKey.
base::Result<srp::SecretBytes> SignInAtOnce(std::string_view, ChannelPipe& channel, const SignInScope&) {
  ResponseWithError response;
  response.success = true;
  responseClient(response.ToJson(), channel);
  return kKey;
}

void BM_RoundTrip(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  z7::testing::TempRoot root;
  const std::string path = root.Path(std::string(kPipeName));
  Router routes = NewRouter();
  // The route needs no sign-in, so the plaintext run, which sends no "auth", still reaches Echo.
  routes.AddRoute("echo", Config{false, std::make_shared<Echo>()});
  auto server = NewServer(path, routes, SignInAtOnce);
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  // The first Handle takes the client and the next waits in Accept. Closing the server makes that
  // one fail and ends the loop, so Close must come before join.
  std::thread loop([&] {
    while ((*server)->Handle()) {}
  });
  {
    testing::Client client(path);
    if (encrypted) {
      client.Send(R"({"action":"auth"})");
      client.Receive();
      client.Encrypt(kKey);
    }
    const std::string request = R"({"action":"echo","data":{"user":"alice","event":"sign_in"}})";
    for (auto _ : state) {
      client.Send(request);
      if (!client.Receive()) state.SkipWithError("no answer");
    }
  }
  (void)(*server)->Close();
  loop.join();
  state.SetLabel(encrypted ? "AES-256-GCM" : "plaintext");
}
// Arg(0) measures plaintext round trips, Arg(1) encrypted ones.
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace z7::ipc
