// What the conversation hands each received envelope to: the handler of its channel. With
// Outbound, all that the packages which answer the cloud need of the cloud link.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/signal.h"
#include "lib/protocol/json_codec.h"

namespace z7::websocket {

class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  // Reads the body (read as JSON once, before), acts, logs its own failures; never fails the
  // conversation.
  virtual void Handle(const protocol::Body& body) = 0;
};

// The lanes of a session beside its router, where a handler puts the work that takes time:
// each lane runs its jobs one after the other in the order they came, while the router goes
// on with the next messages. Account changes keep their order among themselves on one lane;
// a package download has a lane of its own, so that it holds up nothing else.
enum class Lane { kAccounts, kUpgrade };

class SessionWork {
 public:
  // A job is told when its session ends; it may stop early then.
  using Job = std::function<void(const base::Signal& session_end)>;
  virtual ~SessionWork() = default;
  // Queues the job on the current session's lane, waiting while the lane is full; false
  // (the job dropped) when no session runs or it ends meanwhile.
  virtual bool Post(Lane lane, Job job) = 0;
};

using MessageRoute = std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>>;

// A received frame at least this large (a "user" reply of some thousand users) leaves enough
// freed memory behind to be worth giving back to the system once it is handled.
inline constexpr size_t kLargeFrameBytes = 1 << 20;

}  // namespace z7::websocket
