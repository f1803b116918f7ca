// The login broker: a sign-in asks the directory for a fresh record of its user through the
// cloud connection, and the cloud's reply handler completes every look-up waiting for that
// name. Look-ups fail at once when the agent is not connected, so that an offline sign-in
// falls back to the verifier store without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/outbound.h"

namespace z7::login_manager {

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // Completes every pending look-up of the record's user name (compared without case) with
  // the record, or with ErrUserForbidden when `forbidden`. Nothing pending: nothing happens.
  virtual void Done(const user::UserCtx& ctx, bool forbidden) = 0;
  // Asks the directory for the user and waits for the answer at most `timeout`. Fails with
  // ErrLoginRequestTimeout when not connected or not answered in time, ErrUserForbidden when
  // refused, ErrInternal when the request could not be queued, and ErrServiceAborted when
  // the service stops meanwhile.
  virtual base::Result<user::UserCtx> Request(const std::string& username, std::chrono::milliseconds timeout) = 0;
};

class loginManager : public ILoginManager {
 public:
  // `outbound` carries the "user" request; `close_connection` drops the cloud connection
  // after a time-out so that the session supervisor connects again; `abort` (may be null)
  // ends every wait when the service stops.
  loginManager(websocket::Outbound& outbound, const utils::FlagWatcher& flags, std::function<void()> close_connection,
               const base::Signal* abort);

  void Done(const user::UserCtx& ctx, bool forbidden) override;
  base::Result<user::UserCtx> Request(const std::string& username, std::chrono::milliseconds timeout) override;

 private:
  struct loginRequest {
    std::string Username;
    user::UserCtx Ctx;
    bool Forbidden = false;
    bool Completed = false;  // guarded by the broker's lock, read after withdrawing
    base::Signal Done;
  };
  using Pending = std::list<std::shared_ptr<loginRequest>>;

  // Removes the request from the pending set if it is still there.
  void withdraw(const std::shared_ptr<loginRequest>& request);

  websocket::Outbound& outbound_;
  const utils::FlagWatcher& flags_;
  const std::function<void()> closeConnection_;
  const base::Signal* const abort_;

  std::mutex lock;
  Pending requests;
};

}  // namespace z7::login_manager
