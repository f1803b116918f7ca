#include "lib/service/conversation_helper.h"

#include <condition_variable>
#include <thread>

#include "lib/service/log.h"
#include "lib/websocket/retry_after.h"

namespace z7::service {
namespace {

// The outcome of one dial, shared with the thread that dials. A dial that finishes after
// the attempt stopped waiting closes its own connection: nobody else will.
struct Dial {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  base::Result<std::shared_ptr<websocket::ConnectionInterface>> result;
};

}  // namespace

base::Result<websocket::ConnectionInfo> SignedConnectionSource::collectConnectionInfo() {
  return websocket::collectConnectionInfo(config_, key2_);
}

base::Result<std::shared_ptr<websocket::ConnectionInterface>> SignedConnectionSource::GetConnection(
    const websocket::ConnectionInfo& info) {
  return websocket::GetConnection(signature_.Get().BiosUuid, info.tenant, info.domain, info.privateKey,
                                  websocket::kHandshakeTimeout, info.pingInterval);
}

base::Result<void> ConversationHelper::ResetConnectionWithBackoff(const base::Signal& cancel) {
  const std::chrono::milliseconds wait = backoff_.NextWait();
  Log().Info("sleep {}", FormatWait(wait));
  if (backoff_.WaitOut(abort_, wait)) return {};

  auto info = source_->collectConnectionInfo();
  if (!info) {
    Log().Error("collectConnectionInfo failed: {}", info.error());
    return base::Unexpected(info.error());
  }
  Log().Info("connect to server '{}'", info->domain);
  if (cancel.Fired()) return {};

  std::lock_guard guard(lock);
  auto dial = std::make_shared<Dial>();
  detached_.Add(1);
  auto started = base::StartThread("z7-dial", [dial, source = source_, info = *info, &detached = detached_]() mutable {
    {
      // Everything the dial holds (the connection, its TLS state) goes before the count drops.
      auto own_dial = std::move(dial);
      auto own_source = std::move(source);
      auto result = own_source->GetConnection(info);
      std::lock_guard dial_lock(own_dial->mu);
      if (own_dial->abandoned) {
        if (result) (*result)->Close();
      } else {
        own_dial->result = std::move(result);
        own_dial->done = true;
        own_dial->cv.notify_all();
      }
    }
    detached.Done();
  });
  if (!started) {
    detached_.Done();
    return base::Unexpected(started.error());
  }
  started->detach();

  base::Signal::Subscription wake(&cancel, [&dial] {
    std::lock_guard dial_lock(dial->mu);
    dial->cv.notify_all();
  });
  std::unique_lock dial_lock(dial->mu);
  dial->cv.wait(dial_lock, [&] { return dial->done || cancel.Fired(); });
  if (!dial->done) {
    dial->abandoned = true;
    return {};
  }
  // A failed dial is the caller's to log: it knows whether the outage is new.
  if (!dial->result) {
    if (const auto asked = websocket::RetryAfter(dial->result.error())) backoff_.PeerAskedToWait(*asked);
    return base::Unexpected(dial->result.error());
  }
  conn = *dial->result;
  Log().Info("connect to server '{}' success", info->domain);
  conversation_.Arm(conn);
  return {};
}

void ConversationHelper::Close() {
  std::lock_guard guard(lock);
  if (conn != nullptr) conn->Close();
}

}  // namespace z7::service
