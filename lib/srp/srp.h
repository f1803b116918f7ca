// One SRP-6a exchange (SHA-256, RFC 5054 groups), in either role: the agent plays the server
// against the verifier it keeps, the sign-in client plays the client from the password key x.
// Values are computed on first use and cached; secrets are wiped when the object goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/base/error.h"
#include "lib/srp/group.h"
#include "lib/srp/number.h"
#include "lib/srp/secret_bytes.h"

namespace z7::srp {

// Module-wide minimum length in bytes of a random secret, whatever the group asks for.
inline constexpr int kMinSecretSize = 32;
// Length of the session key K.
inline constexpr size_t kKeySize = 32;

class SRP {
 public:
  ~SRP();
  SRP(SRP&& other) noexcept = default;
  SRP& operator=(SRP&&) = delete;
  SRP(const SRP&) = delete;
  SRP& operator=(const SRP&) = delete;

  // This side's public value: B on the server, A on the client.
  const Number& EphemeralPublic() const { return isServer ? ephemeralPublicB : ephemeralPublicA; }
  // A value the peer may send: not 0 modulo N and coprime with N.
  bool IsPublicValid(const Number& value) const;
  // Takes the peer's public value (A on the server, B on the client). An invalid one spoils
  // the exchange for good: no key comes out of it afterwards.
  base::Result<void> SetOthersPublic(const Number& value);

  // The session key K = H(S); computed once.
  base::Result<SecretBytes> Key();
  // The proof M = H(H(H(N) xor H(g)) | H(identity) | salt | A | B | K) that the server
  // sends; computed once.
  base::Result<Bytes> M(std::span<const std::uint8_t> salt, std::string_view identity);
  // The proof H(A | M | K) that the client sends back; computed once.
  base::Result<Bytes> ClientProof();
  // Compares a candidate with ClientProof in time that does not depend on the bytes.
  bool GoodClientProof(std::span<const std::uint8_t> candidate);
  // Client side: checks the server's M in constant time and, when it matches, counts the
  // server as proved, which ClientProof requires.
  bool GoodServerProof(std::span<const std::uint8_t> salt, std::string_view identity,
                       std::span<const std::uint8_t> candidate);

 private:
  friend base::Result<SRP> newSRP(bool is_server, const Group* group, const Number& secret, const Number* k);
  SRP(bool is_server, const Group* group);

  base::Result<void> generateMySecret();
  base::Result<void> makeLittleK();
  base::Result<void> makeA();
  base::Result<void> makeB();
  base::Result<void> calculateU();
  bool isUValid();
  base::Result<Number> PremasterServer();
  base::Result<Number> PremasterClient();

  const Group* group;
  Number ephemeralPrivate;
  Number ephemeralPublicA;
  Number ephemeralPublicB;
  Number x;
  Number v;
  std::optional<Number> u;
  Number k;
  Number premasterKey;
  SecretBytes key;
  bool isServer;
  bool badState = false;
  bool isServerProved = false;
  Bytes m;
  Bytes cProof;
};

// Starts an exchange. The server passes its verifier v, the client its key x; k is computed
// from the group unless given. Fails when this side's public value cannot be made.
base::Result<SRP> newSRP(bool is_server, const Group* group, const Number& secret, const Number* k = nullptr);

// Whether a server can run an exchange with the verifier v: not 0 modulo N, where every
// password would match.
bool IsVerifierUsable(const Group& group, const Number& v);

}  // namespace z7::srp
