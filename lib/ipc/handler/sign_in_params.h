// The SRP parameters of the sign-in handshake, which the sign-in component must use alike:
// group 3 (RFC 5054 Appendix A, 2048-bit, g = 2), SHA-256, and a fixed multiplier k.
#pragma once

#include <string_view>

#include "lib/srp/group.h"
#include "lib/srp/number.h"

namespace z7::ipc::handler {

// k = SHA-256(N | PAD(g)) for group 3: the SRP-6a multiplier of RFC 5054 (section 2.6, with
// g padded to the length of N), taken with SHA-256 as the whole exchange is. The digest's
// first four bits are zero, so the number has 63 hexadecimal digits. It is fixed rather than
// computed per exchange because the engine's own k hashes g unpadded, which is not what the
// sign-in component uses.
inline constexpr std::string_view kSignInMultiplierHex =
    "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";

const srp::Group& SignInGroup();
const srp::Number& SignInMultiplier();

}  // namespace z7::ipc::handler
