/*
 * Owns BIGNUMs and converts them from and to bytes and text. Constructors and copy assignment
 * throw std::bad_alloc when OpenSSL cannot allocate, while malformed text gives an empty optional.
 * A moved-from Number holds null: destroy it or move a new value in, but do not read it.
 */
#include "lib/srp/number.h"

#include <new>
#include <string>

namespace z7::srp {
namespace {

BIGNUM* NewOrThrow(BIGNUM* bn) {
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

}  // namespace

Number::Number() : Number(NewOrThrow(BN_new())) {}

Number::Number(BN_ULONG value) : Number() {
  // Number() has already completed, so a throw here still runs the destructor and frees the
  // BIGNUM.
  if (BN_set_word(bn_.get(), value) != 1) throw std::bad_alloc();
}

Number::Number(BIGNUM* bn) : bn_(bn) {}

Number Number::FromBytes(std::span<const std::uint8_t> bytes) {
  return Number(NewOrThrow(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

Number::Number(const Number& other) : Number(NewOrThrow(BN_dup(other.get()))) {}

Number& Number::operator=(const Number& other) {
  if (this != &other && BN_copy(bn_.get(), other.get()) == nullptr) throw std::bad_alloc();
  return *this;
}

Bytes Number::ToBytes() const {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn_.get())));
  BN_bn2bin(bn_.get(), out.data());
  return out;
}

std::optional<Number> NumberFromString(std::string_view text) {
  std::string hex;
  hex.reserve(text.size());
  for (char c : text) {
    if (c != ' ') hex.push_back(c);
  }
  if (hex.starts_with("0x")) hex.erase(0, 2);
  // BN_hex2bn stops quietly at the first non-hexadecimal character; insist on all of them.
  if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  BIGNUM* bn = nullptr;
  // BN_hex2bn returns the digits it consumed, 2 for "1F"; BN_free accepts the null left by an
  // early failure.
  if (BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(bn);
    return std::nullopt;
  }
  Number number;
  BN_copy(number.get(), bn);
  BN_free(bn);
  return number;
}

}  // namespace z7::srp
