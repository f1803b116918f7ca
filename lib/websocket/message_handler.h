// What the conversation hands each received envelope to: the handler of its channel. With
// Outbound, all that the packages which answer the cloud need of the cloud link.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace z7::websocket {

class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  // Parses, acts, logs its own failures; never fails the conversation.
  virtual void Handle(std::string_view body) = 0;
};

using MessageRoute = std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>>;

// A received frame at least this large (a "user" reply of some thousand users) leaves enough
// freed memory behind to be worth giving back to the system once it is handled.
inline constexpr size_t kLargeFrameBytes = 1 << 20;

}  // namespace z7::websocket
