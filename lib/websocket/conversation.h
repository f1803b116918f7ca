// The agent's one conversation with the cloud over an open connection: a reader, a router
// that hands each envelope to its channel's handler in arrival order, the lanes where
// handlers put the work that takes time, and a sender that writes what any part of the agent
// queued with BufferResponse.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/free_memory.h"
#include "lib/base/queue.h"
#include "lib/base/signal.h"
#include "lib/base/threads.h"
#include "lib/protocol/envelope.h"
#include "lib/protocol/json_codec.h"
#include "lib/websocket/connection_interface.h"
#include "lib/websocket/message_handler.h"
#include "lib/websocket/outbound.h"
#include "lib/websocket/work_lane.h"

namespace z7::websocket {

// How long BufferResponse waits for room in the outbound queue.
inline constexpr std::chrono::milliseconds kBufferResponseTimeout{10000};
// How many jobs wait on a lane before the router waits for room.
inline constexpr size_t kLaneCapacity = 64;

class Conversation : public Outbound, public SessionWork {
 public:
  explicit Conversation(std::chrono::milliseconds buffer_timeout = kBufferResponseTimeout,
                        base::ThreadStarter start_thread = base::StartThread,
                        base::MemoryRelease release_memory = base::ReleaseFreedMemory)
      : bufferTimeout_(buffer_timeout),
        startThread_(std::move(start_thread)),
        releaseMemory_(std::move(release_memory)) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Gives the conversation a new connection with fresh queues and a fresh cancellation
  // signal, all replaced at once; whatever waited in the old outbound queue is dropped.
  // Only while no Run is in progress.
  void Arm(std::shared_ptr<ConnectionInterface> conn);
  void SetRouteMap(std::shared_ptr<const MessageRoute> table);

  // Runs reader, router, lanes and sender, each on its own thread, until all have ended. A
  // task that cannot be started ends the conversation at once (logged). When it ends, the
  // accounts lane still runs the jobs queued on it; the upgrade lane drops its own.
  void Run();

  bool Post(Lane lane, Job job) override;

  // Queues an envelope for `body` on `channel`. Success means queued on a live conversation;
  // ErrConversationEnded when it had ended (or ended while waiting for room), and
  // ErrWebsocketTimeout when the queue stayed full.
  template <typename Body>
  base::Result<void> BufferResponse(std::string_view channel, const Body& body) {
    return BufferEnvelope(channel, protocol::Dump(body));
  }
  // The same for a body that is already JSON text; text that is not JSON is refused.
  base::Result<void> BufferResponseJson(std::string_view channel, std::string_view body_json);
  base::Result<void> SendJson(std::string_view channel, std::string_view body_json) override {
    return BufferResponseJson(channel, body_json);
  }

  // Writes one queued envelope, waiting for it; success without writing once ended.
  base::Result<void> SendResponse();
  bool isDone() const;
  // Ends the conversation: raises the cancellation signal of the current arming.
  void abort();

 private:
  // An envelope on its way out, and where its body stands in it for the log line.
  struct Outgoing {
    std::string channel;
    std::string envelope;
    size_t bodyStart = 0;
    std::string_view body() const {
      return std::string_view(envelope).substr(bodyStart, envelope.size() - bodyStart - 1);
    }
  };
  // Everything one arming replaces together; producers take a snapshot of the whole set.
  struct Session {
    std::shared_ptr<ConnectionInterface> conn;
    base::Queue<protocol::Message> requestBuffer{0};
    base::Queue<Outgoing> responseBuffer{1};
    WorkLane accounts{kLaneCapacity};
    WorkLane upgrade{kLaneCapacity};
    base::Signal ctx;
  };

  std::shared_ptr<Session> current() const;
  // Queues the envelope of a body known to be JSON text.
  base::Result<void> BufferEnvelope(std::string_view channel, std::string_view body_json);
  base::Result<void> readConn(Session& session);
  // Takes the next frame, and after a large one gives the memory it took back.
  base::Result<void> handleMessage(Session& session);
  void Dispatch(const protocol::Message& message);
  base::Result<void> SendResponseOn(Session& session);
  std::shared_ptr<MessageHandlerInterface> Route(std::string_view channel);

  const std::chrono::milliseconds bufferTimeout_;
  const base::ThreadStarter startThread_;
  const base::MemoryRelease releaseMemory_;
  mutable std::mutex sessionMu_;  // guards the pointer `session_` only
  std::shared_ptr<Session> session_;
  std::mutex lock;  // guards routeMap only
  std::shared_ptr<const MessageRoute> routeMap;
};

// The log text of a received envelope, with secrets left out; made from the parsed body, whose
// typed reading the handler then shares.
std::string filterOutSensitive(const protocol::Message& message);

}  // namespace z7::websocket
