/*
 * Hands out the group and multiplier by reference; the multiplier is parsed once, on first use.
 */
#include "lib/ipc/handler/sign_in_params.h"

namespace z7::ipc::handler {

const srp::Group& SignInGroup() { return *srp::GetGroup(srp::kSignInGroup); }

const srp::Number& SignInMultiplier() {
  static const srp::Number k = *srp::NumberFromString(kSignInMultiplierHex);
  return k;
}

}  // namespace z7::ipc::handler
