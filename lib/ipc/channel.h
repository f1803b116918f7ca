// The two interfaces frames travel through: a channel that reads and writes whole frame
// bodies, and a pipe that transforms bodies on their way in and out (encryption).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::ipc {

class IChannel {
 public:
  virtual ~IChannel() = default;
  // The next frame body; empty at the end of input.
  virtual base::Result<std::optional<std::string>> Read() = 0;
  virtual base::Result<void> Write(std::string_view body) = 0;
};

class IPipe {
 public:
  virtual ~IPipe() = default;
  // Transforms an incoming frame body.
  virtual base::Result<std::string> Read(std::string_view bytes) = 0;
  // Transforms an outgoing frame body.
  virtual base::Result<std::string> Write(std::string_view bytes) = 0;
};

}  // namespace z7::ipc
