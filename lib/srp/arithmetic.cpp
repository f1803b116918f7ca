/*
 * Turns OpenSSL's status codes into base::Result values. The number operations each hand a lambda
 * to WithContext, which supplies a scratch context and a fresh result and reads any return other
 * than 1 as failure. Hashing and random bytes check their own calls and report errors in the same
 * form. No state is kept between calls, and operands are taken by const reference.
 */
#include "lib/srp/arithmetic.h"

#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "lib/base/openssl_error.h"

namespace z7::srp::internal {
namespace {

std::string OpensslError() { return base::TakeOpenSslError().value_or("unknown OpenSSL error"); }

base::Error ArithmeticError(std::string_view operation) {
  return base::Errorf("big number {} failed ({})", operation, OpensslError());
}

struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Runs one BIGNUM operation that needs a scratch context and writes into a fresh number.
template <typename Op>
base::Result<Number> WithContext(std::string_view operation, Op op) {
  // BN_CTX_secure_new takes temporaries from OpenSSL's secure heap where one is set up, as
  // intermediate values can depend on secrets.
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Number result;
  // The null test has to come first: it keeps op from running without a context.
  if (ctx == nullptr || op(result.get(), ctx.get()) != 1) return base::Unexpected(ArithmeticError(operation));
  return result;
}

}  // namespace

base::Result<Bytes> Hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  // Once a step fails, ok stays false and the later calls are skipped, so a null context is never
  // passed on.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (const auto& part : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1;
  if (!ok) return base::Unexpected(base::Errorf("SHA-256 failed ({})", OpensslError()));
  // The buffer was sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes of it.
  digest.resize(size);
  return digest;
}

base::Result<Number> ModExp(const Number& base, const Number& exp, const Number& m, bool secret_exponent) {
  return WithContext("modular exponentiation", [&](BIGNUM* r, BN_CTX* ctx) {
    if (!secret_exponent) return BN_mod_exp(r, base.get(), exp.get(), m.get(), ctx);
    // With a null last argument OpenSSL builds the Montgomery form of m itself on each call.
    return BN_mod_exp_mont_consttime(r, base.get(), exp.get(), m.get(), ctx, nullptr);
  });
}

base::Result<Number> ModMul(const Number& a, const Number& b, const Number& m) {
  return WithContext("modular multiplication",
                     [&](BIGNUM* r, BN_CTX* ctx) { return BN_mod_mul(r, a.get(), b.get(), m.get(), ctx); });
}

base::Result<Number> ModAdd(const Number& a, const Number& b, const Number& m) {
  return WithContext("modular addition",
                     [&](BIGNUM* r, BN_CTX* ctx) { return BN_mod_add(r, a.get(), b.get(), m.get(), ctx); });
}

base::Result<Number> ModSub(const Number& a, const Number& b, const Number& m) {
  return WithContext("modular subtraction",
                     [&](BIGNUM* r, BN_CTX* ctx) { return BN_mod_sub(r, a.get(), b.get(), m.get(), ctx); });
}

base::Result<Number> Mod(const Number& a, const Number& m) {
  // BN_nnmod gives a remainder from 0 to m - 1 even for a negative a; a zero m is an error.
  return WithContext("reduction", [&](BIGNUM* r, BN_CTX* ctx) { return BN_nnmod(r, a.get(), m.get(), ctx); });
}

base::Result<Number> Mul(const Number& a, const Number& b) {
  return WithContext("multiplication", [&](BIGNUM* r, BN_CTX* ctx) { return BN_mul(r, a.get(), b.get(), ctx); });
}

base::Result<Number> Add(const Number& a, const Number& b) {
  return WithContext("addition", [&](BIGNUM* r, BN_CTX*) { return BN_add(r, a.get(), b.get()); });
}

base::Result<Number> Gcd(const Number& a, const Number& b) {
  return WithContext("gcd", [&](BIGNUM* r, BN_CTX* ctx) { return BN_gcd(r, a.get(), b.get(), ctx); });
}

base::Result<Number> RandomNumber(size_t size) {
  Bytes bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
    return base::Unexpected(base::Errorf("Failed to get random bytes: {}", OpensslError()));
  }
  Number number = Number::FromBytes(bytes);
  // The vector's destructor would free the bytes without clearing them, and the number may become
  // a secret exponent.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return number;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // CRYPTO_memcmp ORs the byte-wise differences over the whole length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace z7::srp::internal
