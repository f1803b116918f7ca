#include "tools/signin/client/password_key.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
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
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Unexpected(base::Error("SHA-256 of the password failed"));
  srp::Number x = srp::Number::FromBytes(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  return x;
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::Result<std::int64_t> Pbkdf2Iterations(std::string_view hash_meta) {
  const nlohmann::json meta = nlohmann::json::parse(hash_meta, nullptr, /*allow_exceptions=*/false);
  if (!meta.is_object()) return base::Unexpected(base::Error("pbkdf2-sha256: hashMeta is not a JSON object"));
  const auto found = meta.find("iterations");
  if (found == meta.end() || !found->is_number_integer()) {
    return base::Unexpected(base::Error("pbkdf2-sha256: hashMeta has no whole number \"iterations\""));
  }
  const std::int64_t iterations = found->get<std::int64_t>();
  if (iterations < 1 || iterations > kMaxPbkdf2Iterations) {
    return base::Unexpected(
        base::Errorf("pbkdf2-sha256: iterations {} outside 1 to {}", iterations, kMaxPbkdf2Iterations));
  }
  return iterations;
}

base::Result<srp::Number> Pbkdf2Key(std::string_view hash_meta, std::span<const std::uint8_t> salt,
                                    std::string_view password) {
  auto iterations = Pbkdf2Iterations(hash_meta);
  if (!iterations) return base::Unexpected(iterations.error());
  std::array<std::uint8_t, 32> stretched{};
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(*iterations), EVP_sha256(),
                                   static_cast<int>(stretched.size()), stretched.data());
  if (ok != 1) {
    OPENSSL_cleanse(stretched.data(), stretched.size());
    return base::Unexpected(base::Error("PBKDF2-HMAC-SHA256 of the password failed"));
  }
  auto x = SaltedDigest(salt, stretched);
  OPENSSL_cleanse(stretched.data(), stretched.size());
  return x;
}

}  // namespace

base::Result<srp::Number> PasswordKey(std::string_view hash_type, std::string_view hash_meta,
                                      std::span<const std::uint8_t> salt, std::string_view password) {
  if (password.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Unexpected(base::Errorf("password of {} bytes is too long", password.size()));
  }
  if (hash_type == kHashSha256SaltPassword) return SaltedDigest(salt, AsBytes(password));
  if (hash_type == kHashPbkdf2Sha256) return Pbkdf2Key(hash_meta, salt, password);
  // The name comes from the directory; it is not secret, but keep odd bytes out of messages.
  std::string shown(hash_type.substr(0, 64));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return base::Unexpected(base::Errorf("{} '{}'", ErrUnsupportedHash(), shown));
}

base::Result<std::string> MakeVerifierHex(std::string_view hash_type, std::string_view hash_meta,
                                          std::span<const std::uint8_t> salt, std::string_view password) {
  auto x = PasswordKey(hash_type, hash_meta, salt, password);
  if (!x) return base::Unexpected(x.error());
  const srp::Group& group = ipc::handler::SignInGroup();
  srp::Number v;
  BN_CTX* ctx = BN_CTX_new();
  const bool ok = ctx != nullptr && BN_mod_exp_mont_consttime(v.get(), group.g.get(), x->get(), group.n.get(), ctx,
                                                             nullptr) == 1;
  BN_CTX_free(ctx);
  if (!ok) return base::Unexpected(base::Error("computing the verifier failed"));
  return base::HexEncode(v.ToBytes());
}

}  // namespace z7::signin
