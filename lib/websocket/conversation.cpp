// The conversation's three tasks and its queueing operations.
#include "lib/websocket/conversation.h"

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/websocket/log.h"

namespace z7::websocket {
namespace {

// Runs one task's step until the conversation ends; a failing step ends it for all three.
void RunTask(base::Signal& ctx, const char* done_message, const std::function<base::Result<void>()>& step) {
  while (!ctx.Fired()) {
    if (auto result = step(); !result) {
      Log().Warn("{}", result.error());
      ctx.Fire();
      break;
    }
  }
  Log().Info("{}", done_message);
}

}  // namespace

void Conversation::Arm(std::shared_ptr<ConnectionInterface> conn) {
  auto session = std::make_shared<Session>();
  session->conn = std::move(conn);
  std::lock_guard guard(sessionMu_);
  session_ = std::move(session);
}

std::shared_ptr<Conversation::Session> Conversation::current() const {
  std::lock_guard guard(sessionMu_);
  return session_;
}

void Conversation::SetRouteMap(std::shared_ptr<const MessageRoute> table) {
  std::lock_guard guard(lock);
  routeMap = std::move(table);
}

std::shared_ptr<MessageHandlerInterface> Conversation::Route(std::string_view channel) {
  std::lock_guard guard(lock);
  if (routeMap == nullptr) return nullptr;
  const auto it = routeMap->find(channel);
  return it == routeMap->end() ? nullptr : it->second;
}

bool Conversation::isDone() const {
  const auto session = current();
  return session == nullptr || session->ctx.Fired();
}

void Conversation::abort() {
  if (const auto session = current()) session->ctx.Fire();
}

void Conversation::Run() {
  const auto session = current();
  if (session == nullptr) {
    Log().Error("conversation run before it was given a connection");
    return;
  }
  // The tasks keep the session they were started with, even if the conversation is armed
  // again before they end.
  const std::pair<const char*, std::function<void()>> tasks[] = {
      {"z7-conv-reader", [&] { RunTask(session->ctx, "readConn thread done", [&] { return readConn(*session); }); }},
      {"z7-conv-router",
       [&] { RunTask(session->ctx, "handle message thread done", [&] { return handleMessage(*session); }); }},
      {"z7-conv-sender",
       [&] { RunTask(session->ctx, "send response thread done", [&] { return SendResponseOn(*session); }); }},
      {"z7-conv-accounts", [&] { session->accounts.Run(session->ctx, /*drain=*/true); }},
      {"z7-conv-upgrade", [&] { session->upgrade.Run(session->ctx, /*drain=*/false); }},
  };
  std::vector<std::thread> running;
  for (const auto& [name, task] : tasks) {
    auto started = startThread_(name, task);
    if (!started) {
      Log().Error("conversation ended: {}", started.error());
      session->ctx.Fire();
      // A reader already started waits in ReadMessage until the connection goes.
      if (session->conn != nullptr) session->conn->Close();
      break;
    }
    running.push_back(std::move(*started));
  }
  for (std::thread& t : running) t.join();
}

// Each frame is read here once; the router, the log line and the handler share the reading.
base::Result<void> Conversation::readConn(Session& session) {
  auto frame = session.conn->ReadMessage();
  if (!frame) return base::Unexpected(frame.error());
  if (frame->type != kTextMessage) return base::Unexpected(base::Error("fail to get text message"));
  auto message = protocol::ParseMessage(std::move(frame->data));
  if (!message) return base::Unexpected(base::Errorf("fail to load message json: {}", message.error()));
  // On cancellation the message is dropped; the loop then sees the signal and ends.
  session.requestBuffer.Offer(std::move(*message), base::Deadline::Never(), {&session.ctx});
  return {};
}

base::Result<void> Conversation::handleMessage(Session& session) {
  auto message = session.requestBuffer.Take(base::Deadline::Never(), {&session.ctx});
  if (!message) return {};
  const bool large = message->Data.text().size() >= kLargeFrameBytes;
  Dispatch(*message);
  message.reset();
  // By now the frame and everything read from it are freed.
  if (large) releaseMemory_();
  return {};
}

void Conversation::Dispatch(const protocol::Message& message) {
  Log().Info("<<< {}", filterOutSensitive(message));
  const auto handler = Route(message.Channel);
  if (handler == nullptr) {
    Log().Warn("Unknown message '{}'", message.Channel);
    return;
  }
  Log().Info("Handle message '{}' start", message.Channel);
  handler->Handle(message.Data);
  Log().Info("Handle message '{}' done", message.Channel);
}

bool Conversation::Post(Lane lane, Job job) {
  const auto session = current();
  if (session == nullptr) return false;
  WorkLane& target = lane == Lane::kAccounts ? session->accounts : session->upgrade;
  return target.Post(std::move(job), session->ctx);
}

base::Result<void> Conversation::SendResponse() {
  const auto session = current();
  if (session == nullptr) return base::Unexpected(base::Error("conversation has no connection to send on"));
  return SendResponseOn(*session);
}

base::Result<void> Conversation::SendResponseOn(Session& session) {
  if (session.ctx.Fired()) return {};  // ended: what is still queued is dropped
  auto outgoing = session.responseBuffer.Take(base::Deadline::Never(), {&session.ctx});
  if (!outgoing) return {};
  Log().Info(">>> [{}] {}", outgoing->channel, outgoing->body());
  return session.conn->WriteMessage(kTextMessage, outgoing->envelope);
}

base::Result<void> Conversation::BufferResponseJson(std::string_view channel, std::string_view body_json) {
  if (auto readable = protocol::CheckEmbeddable(body_json); !readable) {
    return base::Unexpected(base::Errorf("fail to dump message: body for channel {} {}", channel, readable.error()));
  }
  return BufferEnvelope(channel, body_json);
}

base::Result<void> Conversation::BufferEnvelope(std::string_view channel, std::string_view body_json) {
  const auto session = current();
  if (session == nullptr) return base::Unexpected(base::Error("conversation has no connection to queue for"));
  // The slot of an ended conversation may well be free: without this check the envelope
  // would be "queued" where no sender will ever take it.
  if (session->ctx.Fired()) return base::Unexpected(ErrConversationEnded());
  Outgoing outgoing{.channel = std::string(channel), .envelope = protocol::DumpMessage(channel, body_json)};
  outgoing.bodyStart = outgoing.envelope.size() - body_json.size() - 1;
  switch (session->responseBuffer.Offer(std::move(outgoing), base::Deadline::In(bufferTimeout_), {&session->ctx})) {
    case base::WaitStatus::kOk:
      return {};
    case base::WaitStatus::kTimeout:
      return base::Unexpected(ErrWebsocketTimeout());
    case base::WaitStatus::kCancelled:
      break;
  }
  return base::Unexpected(ErrConversationEnded());
}

}  // namespace z7::websocket
