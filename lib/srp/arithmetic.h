// The few big-number and hash operations the SRP exchange is made of, with OpenSSL's
// failures turned into error values. Internal to lib/srp.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "lib/base/error.h"
#include "lib/srp/number.h"

namespace z7::srp::internal {

// SHA-256 over the concatenation of the parts.
base::Result<Bytes> Hash(std::initializer_list<std::span<const std::uint8_t>> parts);

// base^exp mod m. A secret exponent takes the constant-time path, so that its bits do not
// show in the time taken; m must then be odd (every group modulus is).
base::Result<Number> ModExp(const Number& base, const Number& exp, const Number& m, bool secret_exponent);
base::Result<Number> ModMul(const Number& a, const Number& b, const Number& m);
base::Result<Number> ModAdd(const Number& a, const Number& b, const Number& m);
base::Result<Number> ModSub(const Number& a, const Number& b, const Number& m);
base::Result<Number> Mod(const Number& a, const Number& m);
base::Result<Number> Mul(const Number& a, const Number& b);
base::Result<Number> Add(const Number& a, const Number& b);
base::Result<Number> Gcd(const Number& a, const Number& b);

// `size` bytes from the secure random source, read as a big-endian number.
base::Result<Number> RandomNumber(size_t size);

// True when both have the same length and bytes; the time taken depends on the length only.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace z7::srp::internal
