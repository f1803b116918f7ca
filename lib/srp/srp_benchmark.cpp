// The server's side of one sign-in exchange, beside the modular exponentiation that bounds it.
#include <benchmark/benchmark.h>

#include "lib/srp/arithmetic.h"
#include "lib/srp/srp.h"

namespace z7::srp {
namespace {

const Group& Group3() { return *GetGroup(kSignInGroup); }

// B, the session key, M and the check of the client's proof, from a fresh exchange.
void BM_ServerExchange(benchmark::State& state) {
  const Number x(0x1234567890abcdefULL);
  const Number v = *internal::ModExp(Group3().g, x, Group3().n, false);
  const Number a = (*newSRP(false, &Group3(), x)).EphemeralPublic();
  const Bytes salt(16, 0x42);
  const Bytes candidate(kKeySize, 0);
  for (auto _ : state) {
    auto server = newSRP(true, &Group3(), v);
    if (!server || !server->SetOthersPublic(a)) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(server->EphemeralPublic());
    if (!server->Key() || !server->M(salt, "alice")) state.SkipWithError("key failed");
    benchmark::DoNotOptimize(server->GoodClientProof(candidate));
  }
}
BENCHMARK(BM_ServerExchange)->Unit(benchmark::kMicrosecond);

// g^e mod N on the 2048-bit group with a 256-bit exponent, as the exchange uses it for
// secrets (constant time) and for public exponents.
void BM_ModExp2048With256BitExponent(benchmark::State& state) {
  const bool secret = state.range(0) != 0;
  const Number e = *internal::RandomNumber(32);
  const Number base = *internal::RandomNumber(255);
  for (auto _ : state) {
    benchmark::DoNotOptimize(internal::ModExp(base, e, Group3().n, secret));
  }
  state.SetLabel(secret ? "constant-time" : "plain");
}
BENCHMARK(BM_ModExp2048With256BitExponent)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace z7::srp
