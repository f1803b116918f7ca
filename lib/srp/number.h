// Non-negative big numbers on OpenSSL BIGNUM, with the minimal big-endian byte form the
// SRP exchange hashes and sends. Every number is wiped when it goes: some hold secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/bn.h>

namespace z7::srp {

using Bytes = std::vector<std::uint8_t>;

class Number {
 public:
  // Zero.
  Number();
  explicit Number(BN_ULONG value);
  // Reads big-endian bytes; the empty form is 0.
  static Number FromBytes(std::span<const std::uint8_t> bytes);

  Number(const Number& other);
  Number& operator=(const Number& other);
  Number(Number&&) noexcept = default;
  Number& operator=(Number&&) noexcept = default;

  bool IsZero() const { return BN_is_zero(bn_.get()); }
  // Big-endian without leading zero bytes; 0 gives the empty form.
  Bytes ToBytes() const;
  friend bool operator==(const Number& a, const Number& b) { return BN_cmp(a.get(), b.get()) == 0; }

  const BIGNUM* get() const { return bn_.get(); }
  BIGNUM* get() { return bn_.get(); }

 private:
  struct ClearFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
  };
  explicit Number(BIGNUM* bn);
  std::unique_ptr<BIGNUM, ClearFree> bn_;
};

// Reads a hexadecimal text: every space is dropped, then one leading "0x". Empty when the
// rest is not hexadecimal.
std::optional<Number> NumberFromString(std::string_view text);

}  // namespace z7::srp
