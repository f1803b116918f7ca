/*
 * Runs either side of an SRP-6a exchange. newSRP draws a secret and makes this side's public
 * value, SetOthersPublic takes the peer's, Key derives the shared key, and M and ClientProof prove
 * knowledge of it. The fields enforce that order: Key needs both public values, M needs the key,
 * and ClientProof needs M and, on the client, a server proof that matched. Fields double as
 * caches, with an empty buffer or a zero number meaning not yet made. A refused peer value sets
 * badState, which nothing here clears.
 */
#include "lib/srp/srp.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "lib/srp/arithmetic.h"

namespace z7::srp {
namespace {

using internal::Hash;

// Returns from the enclosing function with the error of a failed step.
#define SRP_ASSIGN_OR_RETURN(lhs, expr)                                        \
  auto lhs##_result = (expr);                                                  \
  if (!lhs##_result) return base::Unexpected(std::move(lhs##_result.error())); \
  auto lhs = std::move(*lhs##_result)

template <typename Buffer>
void Wipe(Buffer& bytes) {
  // Cleansing must come before clear(), after which size() is 0 and nothing would be overwritten.
  // The empty buffer then reads as not yet computed.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

int maxInt(std::initializer_list<int> values) { return std::max(values); }

}  // namespace

SRP::SRP(bool is_server, const Group* group) : group(group), isServer(is_server) {}

SRP::~SRP() {
  // The Number members wipe themselves through their deleter, so only byte buffers are handled
  // here. A moved-from object has empty ones, which makes this harmless after newSRP returns by
  // move.
  Wipe(key);
  Wipe(m);
  Wipe(cProof);
}

base::Result<SRP> newSRP(bool is_server, const Group* group, const Number& secret, const Number* k) {
  SRP srp(is_server, group);
  (is_server ? srp.v : srp.x) = secret;
  // The verifier and k must both be in place before makeB, which mixes them into B. A given k
  // replaces the hash of N and g.
  if (k != nullptr) {
    srp.k = *k;
  } else if (auto made = srp.makeLittleK(); !made) {
    return base::Unexpected(made.error());
  }
  if (auto made = srp.generateMySecret(); !made) return base::Unexpected(made.error());
  auto made = is_server ? srp.makeB() : srp.makeA();
  if (!made) return base::Unexpected(made.error());
  return srp;
}

base::Result<void> SRP::generateMySecret() {
  // Group 3 asks for 27 bytes and gets the minimum of 32; group 5 asks for 38 and gets 38.
  const int size = maxInt({group != nullptr ? group->ExponentSize : 0, kMinSecretSize});
  SRP_ASSIGN_OR_RETURN(secret, internal::RandomNumber(static_cast<size_t>(size)));
  ephemeralPrivate = std::move(secret);
  return {};
}

base::Result<void> SRP::makeLittleK() {
  if (group == nullptr) return base::Unexpected(base::Error("group not set"));
  // g enters in its minimal form, not padded to the length of N.
  SRP_ASSIGN_OR_RETURN(digest, Hash({group->n.ToBytes(), group->g.ToBytes()}));
  k = Number::FromBytes(digest);
  return {};
}

base::Result<void> SRP::makeA() {
  if (group == nullptr) return base::Unexpected(base::Error("group not set"));
  if (isServer) return base::Unexpected(base::Error("only the client can make A"));
  // newSRP has drawn the secret already, so this draws again only when it is zero.
  if (ephemeralPrivate.IsZero()) {
    if (auto made = generateMySecret(); !made) return made;
  }
  SRP_ASSIGN_OR_RETURN(a, internal::ModExp(group->g, ephemeralPrivate, group->n, /*secret_exponent=*/true));
  ephemeralPublicA = std::move(a);
  return {};
}

base::Result<void> SRP::makeB() {
  if (group == nullptr) return base::Unexpected(base::Error("group not set"));
  if (!isServer) return base::Unexpected(base::Error("only the server can make B"));
  if (!IsVerifierUsable(*group, v)) return base::Unexpected(base::Error("v must be known before B can be calculated"));
  if (group->n.IsZero()) return base::Unexpected(base::Error("something is wrong if modulus is zero"));
  if (k.IsZero()) {
    if (auto made = makeLittleK(); !made) return made;
  }
  if (ephemeralPrivate.IsZero()) {
    if (auto made = generateMySecret(); !made) return made;
  }
  // B = (k * v + g^b) mod N. The client can take k * v off again only if its x gives the same v.
  SRP_ASSIGN_OR_RETURN(kv, internal::ModMul(k, v, group->n));
  SRP_ASSIGN_OR_RETURN(gb, internal::ModExp(group->g, ephemeralPrivate, group->n, /*secret_exponent=*/true));
  SRP_ASSIGN_OR_RETURN(b, internal::ModAdd(kv, gb, group->n));
  ephemeralPublicB = std::move(b);
  return {};
}

bool SRP::IsPublicValid(const Number& value) const {
  if (group == nullptr || group->g.IsZero()) return false;
  // A value of 2N reduces to 0 and is refused; a reduction that fails also counts as invalid.
  auto reduced = internal::Mod(value, group->n);
  if (!reduced || reduced->IsZero()) return false;
  // A prime modulus shares no factor with a value it does not divide; the general gcd costs
  // more than the rest of the exchange together.
  if (HasPrimeModulus(*group)) return true;
  auto gcd = internal::Gcd(value, group->n);
  return gcd && BN_is_one(gcd->get());
}

base::Result<void> SRP::SetOthersPublic(const Number& value) {
  if (!IsPublicValid(value)) {
    badState = true;
    // Key returns a cached key before it looks at badState, so an earlier key has to go here for
    // the refusal to take effect.
    Wipe(key);
    return base::Unexpected(base::Error("invalid public exponent"));
  }
  (isServer ? ephemeralPublicA : ephemeralPublicB) = value;
  return {};
}

base::Result<void> SRP::calculateU() {
  // Unset public values are zero, so this check also catches a peer value that was not supplied
  // yet.
  if (!IsPublicValid(ephemeralPublicA) || !IsPublicValid(ephemeralPublicB)) {
    u.reset();
    return base::Unexpected(base::Error("both A and B must be known to calculate u"));
  }
  SRP_ASSIGN_OR_RETURN(digest, Hash({ephemeralPublicA.ToBytes(), ephemeralPublicB.ToBytes()}));
  u = Number::FromBytes(digest);
  if (u->IsZero()) return base::Unexpected(base::Error("u == 0, which is a bad thing"));
  return {};
}

bool SRP::isUValid() {
  if (!u.has_value() || badState) {
    // Dropping u makes Key try calculateU again instead of reusing a value from a spoiled
    // exchange.
    u.reset();
    return false;
  }
  return !u->IsZero();
}

// S = (v^u * A)^b mod N.
base::Result<Number> SRP::PremasterServer() {
  // u is a hash of public values, so the plain path will do; the ephemeral secret takes the
  // constant-time one. Toy numbers: N = 23, g = 5, x = 6, v = 8, k = 3, a = 3, A = 10, b = 2, B =
  // 3, u = 2. Then 8^2 * 10 mod 23 = 19, and 19^2 mod 23 = 16.
  SRP_ASSIGN_OR_RETURN(vu, internal::ModExp(v, *u, group->n, /*secret_exponent=*/false));
  SRP_ASSIGN_OR_RETURN(base, internal::ModMul(vu, ephemeralPublicA, group->n));
  return internal::ModExp(base, ephemeralPrivate, group->n, /*secret_exponent=*/true);
}

// S = (B - k * g^x)^(u * x + a) mod N.
base::Result<Number> SRP::PremasterClient() {
  // With the toy numbers of PremasterServer, g^x = 8 and k * 8 mod 23 = 1, so the base is 3 - 1 =
  // 2. The exponent is 2 * 6 + 3 = 15, and 2^15 mod 23 = 16, the server's S.
  SRP_ASSIGN_OR_RETURN(gx, internal::ModExp(group->g, x, group->n, /*secret_exponent=*/true));
  SRP_ASSIGN_OR_RETURN(kgx, internal::ModMul(k, gx, group->n));
  SRP_ASSIGN_OR_RETURN(base, internal::ModSub(ephemeralPublicB, kgx, group->n));
  // The exponent is left unreduced: exponents repeat with the order of g, not with N, so reducing
  // modulo N would change S.
  SRP_ASSIGN_OR_RETURN(ux, internal::Mul(*u, x));
  SRP_ASSIGN_OR_RETURN(exponent, internal::Add(ux, ephemeralPrivate));
  return internal::ModExp(base, exponent, group->n, /*secret_exponent=*/true);
}

base::Result<SecretBytes> SRP::Key() {
  if (!key.empty()) return key;
  if (badState) return base::Unexpected(base::Error("we've got bad data"));
  if (group == nullptr) return base::Unexpected(base::Error("group not set"));
  if (group->n.IsZero()) return base::Unexpected(base::Error("group has 0 modulus"));
  if (!isUValid()) {
    if (auto calculated = calculateU(); !calculated) {
      return base::Unexpected(base::Errorf("failed to calculate u: {}", calculated.error()));
    }
  }
  if (!isUValid()) {
    badState = true;
    return base::Unexpected(base::Error("invalid u"));
  }
  if (ephemeralPrivate.IsZero()) return base::Unexpected(base::Error("cannot make Key with my ephemeral secret"));

  // The error stands unless a branch for this role has all its inputs and replaces it.
  base::Result<Number> premaster = base::Unexpected(base::Error("not enough is known to create Key"));
  if (isServer && !v.IsZero() && !ephemeralPublicA.IsZero()) {
    premaster = PremasterServer();
  } else if (!isServer && !ephemeralPublicB.IsZero() && !k.IsZero() && !x.IsZero()) {
    premaster = PremasterClient();
  }
  if (!premaster) return base::Unexpected(premaster.error());
  Bytes premaster_bytes = premaster->ToBytes();
  auto digest = Hash({premaster_bytes});
  // Wiped before the digest is checked, so that the failure return leaves no copy of S behind
  // either.
  Wipe(premaster_bytes);
  if (!digest) return base::Unexpected(digest.error());
  if (digest->size() != kKeySize) {
    return base::Unexpected(base::Errorf("key size should be {}, but instead is {}", kKeySize, digest->size()));
  }
  premasterKey = std::move(*premaster);
  // Set last, because a non-empty key is what marks the work as done.
  key.assign(digest->begin(), digest->end());
  Wipe(*digest);
  return key;
}

base::Result<Bytes> SRP::M(std::span<const std::uint8_t> salt, std::string_view identity) {
  // The first proof is kept, so salt and identity matter only on the call that computes it.
  if (!m.empty()) return m;
  if (key.empty()) return base::Unexpected(base::Error("don't try to prove anything before you have the key"));
  SRP_ASSIGN_OR_RETURN(hn, Hash({group->n.ToBytes()}));
  SRP_ASSIGN_OR_RETURN(hg, Hash({group->g.ToBytes()}));
  for (size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  SRP_ASSIGN_OR_RETURN(group_hash, Hash({hn}));
  const auto* id = reinterpret_cast<const std::uint8_t*>(identity.data());
  SRP_ASSIGN_OR_RETURN(identity_hash, Hash({std::span(id, identity.size())}));
  // Hash joins the parts without separators or lengths, so both sides must use the same order and
  // the same minimal byte forms.
  SRP_ASSIGN_OR_RETURN(
      proof, Hash({group_hash, identity_hash, salt, ephemeralPublicA.ToBytes(), ephemeralPublicB.ToBytes(), key}));
  m = std::move(proof);
  return m;
}

base::Result<Bytes> SRP::ClientProof() {
  if (!isServer && !isServerProved) {
    return base::Unexpected(base::Error("don't construct client proof until server is proved"));
  }
  if (!cProof.empty()) return cProof;
  // The server also has to call M first; until then this fails and GoodClientProof answers false.
  if (ephemeralPublicA.IsZero() || m.empty() || key.empty()) {
    return base::Unexpected(base::Error("not enough pieces in place to construct client proof"));
  }
  SRP_ASSIGN_OR_RETURN(proof, Hash({ephemeralPublicA.ToBytes(), m, key}));
  cProof = std::move(proof);
  return cProof;
}

bool SRP::GoodClientProof(std::span<const std::uint8_t> candidate) {
  auto proof = ClientProof();
  return proof && internal::ConstantTimeEqual(*proof, candidate);
}

bool SRP::GoodServerProof(std::span<const std::uint8_t> salt, std::string_view identity,
                          std::span<const std::uint8_t> candidate) {
  if (isServer) return false;
  auto proof = M(salt, identity);
  // Each call overwrites the flag, so a later mismatch makes ClientProof refuse again, even with a
  // cached proof.
  isServerProved = proof && internal::ConstantTimeEqual(*proof, candidate);
  return isServerProved;
}

bool IsVerifierUsable(const Group& group, const Number& v) {
  auto reduced = internal::Mod(v, group.n);
  // A reduction that fails, as with a zero modulus, counts as unusable.
  return reduced && !reduced->IsZero();
}

}  // namespace z7::srp
#undef SRP_ASSIGN_OR_RETURN
