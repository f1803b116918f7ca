/*
 * Turns a password into the SRP private key x, and x into a verifier. PasswordKey picks the scheme
 * by exact name: one hashes salt and password directly; the other reads an iteration count from
 * JSON, stretches the password under a deadline, then puts the 32 stretched bytes through the same
 * salted hash. MakeVerifierHex gets its x from PasswordKey too, so equal inputs give a verifier
 * that fits the x of a sign-in. Faults come back as error values.
 */
#include "tools/signin/client/password_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/base/encoding.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

// SHA-256 of salt | secret; the context holds the secret and is freed (wiped) at once.
base::Result<srp::Number> SaltedDigest(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null context never reaches a digest call; the free
  // below accepts null and serves both outcomes.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Unexpected(base::Error("SHA-256 of the password failed"));
  // x has to be built before the wipe, which leaves only zeros in the digest.
  srp::Number x = srp::Number::FromBytes(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  return x;
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// With exceptions off, text that does not parse yields a discarded value, which is no object, so
// empty or broken metadata ends in the same error as "[1]". Other keys are ignored.
base::Result<std::int64_t> Pbkdf2Iterations(std::string_view hash_meta) {
  const nlohmann::json meta = nlohmann::json::parse(hash_meta, nullptr, /*allow_exceptions=*/false);
  if (!meta.is_object()) return base::Unexpected(base::Error("pbkdf2-sha256: hashMeta is not a JSON object"));
  const auto found = meta.find("iterations");
  if (found == meta.end() || !found->is_number_integer()) {
    return base::Unexpected(base::Error("pbkdf2-sha256: hashMeta has no whole number \"iterations\""));
  }
  // An unsigned value above the signed range wraps to a negative one: 18446744073709551615 becomes
  // -1 and fails the lower bound.
  const std::int64_t iterations = found->get<std::int64_t>();
  if (iterations < 1 || iterations > kMaxPbkdf2Iterations) {
    return base::Unexpected(
        base::Errorf("pbkdf2-sha256: iterations {} outside 1 to {}", iterations, kMaxPbkdf2Iterations));
  }
  return iterations;
}

// Iterations between two looks at the deadline (a few milliseconds of work).
constexpr std::int64_t kIterationsPerDeadlineLook = 4096;

// Failure and time-out stay apart because Pbkdf2Key reports only the time-out as
// ErrUnsupportedHash.
enum class Stretched { kDone, kFailed, kOutOfTime };

// PBKDF2-HMAC-SHA256 of the one 32-byte block x needs, iteration by iteration so that the
// deadline can end it: T = U1 ^ ... ^ Uc, U1 = HMAC(password, salt | 00000001), Ui =
// HMAC(password, Ui-1). The HMAC context keeps the keyed state and is wiped when freed.
Stretched StretchPassword(std::string_view password, std::span<const std::uint8_t> salt, std::int64_t iterations,
                          const base::Deadline& deadline, std::array<std::uint8_t, 32>& out) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest_name[] = "SHA256";
  // Length 0 makes OpenSSL measure the name itself; the name is a writable array because the
  // constructor takes a non-const pointer.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  static constexpr std::uint8_t kFirstBlock[] = {0, 0, 0, 1};
  // An empty password is an empty key, which HMAC allows; the pointer must not be null.
  static constexpr unsigned char kNoKey = 0;
  const auto* key = password.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(password.data());
  std::array<std::uint8_t, 32> u{};
  size_t size = 0;
  // Computes HMAC(first | second) into u. Initialising with a null key returns to the keyed state,
  // so the password is set up once and not per iteration. Passing u as input works because it is
  // absorbed before the final call overwrites it.
  auto next = [&](std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, first.data(), first.size()) == 1 &&
           EVP_MAC_update(ctx, second.data(), second.size()) == 1 &&
           EVP_MAC_final(ctx, u.data(), &size, u.size()) == 1 && size == u.size();
  };
  Stretched result = Stretched::kDone;
  if (ctx == nullptr || EVP_MAC_init(ctx, key, password.size(), params) != 1 || !next(salt, kFirstBlock)) {
    result = Stretched::kFailed;
  }
  // T starts as U1, so the loop begins at 2 and a count of 1 skips it.
  out = u;
  for (std::int64_t i = 2; result == Stretched::kDone && i <= iterations; ++i) {
    // The first look comes at i = 4096, so smaller counts run to the end whatever the deadline;
    // 10,000,000 iterations give 2441 looks.
    if (i % kIterationsPerDeadlineLook == 0 && deadline.Passed()) {
      result = Stretched::kOutOfTime;
    } else if (!next(u, {})) {
      result = Stretched::kFailed;
    } else {
      for (size_t j = 0; j < out.size(); ++j) out[j] ^= u[j];
    }
  }
  OPENSSL_cleanse(u.data(), u.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // A partial XOR is not a key, so the caller gets zeros unless every iteration ran. This is why
  // Pbkdf2Key can return early without wiping.
  if (result != Stretched::kDone) OPENSSL_cleanse(out.data(), out.size());
  return result;
}

base::Result<srp::Number> Pbkdf2Key(std::string_view hash_meta, std::span<const std::uint8_t> salt,
                                    std::string_view password, const base::Deadline& deadline) {
  auto iterations = Pbkdf2Iterations(hash_meta);
  if (!iterations) return base::Unexpected(iterations.error());
  std::array<std::uint8_t, 32> stretched{};
  switch (StretchPassword(password, salt, *iterations, deadline, stretched)) {
    case Stretched::kFailed:
      return base::Unexpected(base::Error("PBKDF2-HMAC-SHA256 of the password failed"));
    case Stretched::kOutOfTime:
      return base::Unexpected(base::Errorf("{} ({}: {} iterations do not finish within the request's time)",
                                           ErrUnsupportedHash(), kHashPbkdf2Sha256, *iterations));
    case Stretched::kDone:
      break;
  }
  auto x = SaltedDigest(salt, stretched);
  OPENSSL_cleanse(stretched.data(), stretched.size());
  return x;
}

}  // namespace

base::Result<srp::Number> PasswordKey(std::string_view hash_type, std::string_view hash_meta,
                                      std::span<const std::uint8_t> salt, std::string_view password,
                                      base::Deadline deadline) {
  // Checked before the scheme is chosen, so the limit of 2147483647 bytes holds for both.
  if (password.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Unexpected(base::Errorf("password of {} bytes is too long", password.size()));
  }
  if (hash_type == kHashSha256SaltPassword) return SaltedDigest(salt, AsBytes(password));
  if (hash_type == kHashPbkdf2Sha256) return Pbkdf2Key(hash_meta, salt, password, deadline);
  // The name comes from the directory; it is not secret, but keep odd bytes out of messages.
  std::string shown(hash_type.substr(0, 64));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return base::Unexpected(base::Errorf("{} '{}'", ErrUnsupportedHash(), shown));
}

// Passes no deadline, so a record's full iteration count is worked off, however long it takes.
base::Result<std::string> MakeVerifierHex(std::string_view hash_type, std::string_view hash_meta,
                                          std::span<const std::uint8_t> salt, std::string_view password) {
  auto x = PasswordKey(hash_type, hash_meta, salt, password);
  if (!x) return base::Unexpected(x.error());
  const srp::Group& group = ipc::handler::SignInGroup();
  srp::Number v;
  BN_CTX* ctx = BN_CTX_new();
  // The exponent x is secret, hence the constant-time variant. It needs an odd modulus, which the
  // group's prime is.
  const bool ok =
      ctx != nullptr && BN_mod_exp_mont_consttime(v.get(), group.g.get(), x->get(), group.n.get(), ctx, nullptr) == 1;
  BN_CTX_free(ctx);
  if (!ok) return base::Unexpected(base::Error("computing the verifier failed"));
  return base::HexEncode(v.ToBytes());
}

}  // namespace z7::signin
