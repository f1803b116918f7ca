// Where the machine identity is kept on this platform. The rules on top of it are shared.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"

namespace z7::utils {

struct CustomPrefixValue {
  enum State { kPresent, kNoKey, kKeyUnreadable, kNoValue, kValueUnreadable };
  State state;
  std::string value;                 // when present
  std::optional<base::Error> error;  // when unreadable
};

// The stored custom BIOS UUID prefix, unexpanded.
CustomPrefixValue ReadCustomPrefixValue();

}  // namespace z7::utils
