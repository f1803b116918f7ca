// The prime groups an SRP exchange may run in: RFC 5054 Appendix A, keyed by a small integer.
#pragma once

#include <string>

#include "lib/srp/number.h"

namespace z7::srp {

struct Group {
  Number g;
  Number n;
  std::string Label;
  // Length in bytes of this group's random secrets, before the module-wide minimum.
  int ExponentSize = 0;
};

// The group of the sign-in handshake.
inline constexpr int kSignInGroup = 3;

// The group under `key` (3 to 7), or null for a key the table does not define.
const Group* GetGroup(int key);

// True for the groups of the table, whose moduli are the safe primes of RFC 5054.
bool HasPrimeModulus(const Group& group);

}  // namespace z7::srp
