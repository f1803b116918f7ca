// Where the machine identity is kept on this platform. The rules on top of it are shared.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

struct CustomPrefixValue {
  enum State { kPresent, kNoKey, kKeyUnreadable, kNoValue, kValueUnreadable };
  State state;
  std::string value;                 // when present
  std::optional<base::Error> error;  // when unreadable
};

// The custom BIOS UUID prefix stored on the system under `root`, unexpanded.
CustomPrefixValue ReadCustomPrefixValue(const SystemRoot& root);

}  // namespace z7::utils
