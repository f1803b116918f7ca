// The actions of the sign-in socket besides the handshake: readiness checks, switching the
// cloud connection off and on, the device random key for a signed-in client, activity
// events and sign-in problems reported by the sign-in component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/activity/activity_log.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/crypto/protector.h"
#include "lib/ipc/router.h"
#include "lib/utils/flag_watcher.h"

namespace z7::ipc::handler {

// An action whose only work is Handle.
class StatelessHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
};

// "set_connected": lets the sign-in component take the agent offline from the cloud and back;
// answers once the connection state has been reached, or when the service stops.
class SetConnectedHandler : public StatelessHandler {
 public:
  SetConnectedHandler(utils::FlagWatcher& flags, std::function<void()> close_cloud, const base::Signal* abort)
      : flags_(flags), closeCloud_(std::move(close_cloud)), abort_(abort) {}
  Response Handle(std::string_view data) override;

 private:
  bool WaitConnected(bool wanted) const;

  utils::FlagWatcher& flags_;
  const std::function<void()> closeCloud_;
  const base::Signal* const abort_;
};

// "get_random_key": the device random key as Base64, for a client that has signed in. The
// decrypted key lives in protected memory only while answers that carry it are under way.
class GetRandomKeyHandler : public IHandler {
 public:
  // Opens the device random key into a new holder.
  using FetchKey = std::function<base::Result<std::unique_ptr<crypto::Protector>>()>;
  explicit GetRandomKeyHandler(FetchKey fetch) : fetch_(std::move(fetch)) {}

  Response Handle(std::string_view data) override;
  void AfterHandle(const Response& response) override;

  // Requests between their Handle and their AfterHandle; for tests.
  std::uint32_t refCnt() const;

 private:
  const FetchKey fetch_;
  mutable std::mutex mux;
  std::unique_ptr<crypto::Protector> randomKey;
  std::uint32_t refCnt_ = 0;
};

// "check_websocket_connected": whether the agent is connected to the cloud, without waiting.
class CheckWebsocketConnectedHandler : public StatelessHandler {
 public:
  explicit CheckWebsocketConnectedHandler(const utils::FlagWatcher& flags) : flags_(flags) {}
  Response Handle(std::string_view data) override;

 private:
  const utils::FlagWatcher& flags_;
};

// "check_master_key": whether the cloud's master key has arrived.
class CheckMasterKeyHandler : public StatelessHandler {
 public:
  explicit CheckMasterKeyHandler(std::function<bool()> has_master_key) : hasMasterKey_(std::move(has_master_key)) {}
  Response Handle(std::string_view data) override;

 private:
  const std::function<bool()> hasMasterKey_;
};

// "check_login": the sign-in component saw a sign-in problem; the logs get reported as after an
// error.
class CheckLoginHandler : public StatelessHandler {
 public:
  explicit CheckLoginHandler(std::function<void()> notify_error_fired)
      : notifyErrorFired_(std::move(notify_error_fired)) {}
  Response Handle(std::string_view data) override;

 private:
  const std::function<void()> notifyErrorFired_;
};

// "add_activity": an activity event of the sign-in component, cached for upload.
class AddActivityHandler : public StatelessHandler {
 public:
  explicit AddActivityHandler(activity::ActivityLog& activities) : activities_(activities) {}
  Response Handle(std::string_view data) override;

 private:
  activity::ActivityLog& activities_;
};

// A moment given in milliseconds since 1970-01-01 00:00 UTC, with the local zone's offset then.
db::ZonedTime FromUnixMillis(std::int64_t millis);

}  // namespace z7::ipc::handler
