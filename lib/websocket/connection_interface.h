// What the conversation needs of a WebSocket connection. One thread may read, another write
// and a third close, all at the same time.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::websocket {

inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

struct Frame {
  int type = kTextMessage;
  std::string data;
};

class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  // Blocks until a whole frame arrives or the connection fails or is closed.
  virtual base::Result<Frame> ReadMessage() = 0;
  virtual base::Result<void> WriteMessage(int type, std::string_view data) = 0;
  // Ends the connection at once; blocked and later reads and writes fail.
  virtual void Close() = 0;
};

}  // namespace z7::websocket
