// The login broker: a sign-in asks the directory for a fresh record of its user through the
// cloud connection, and the cloud's reply handler completes every look-up waiting for that
// name. Look-ups of one spelling of a name while one is pending share its question, so a flood
// of look-ups asks the directory once. Look-ups fail at once when the agent is not connected,
// so that an offline sign-in falls back to the verifier store without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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
  // The directory does not know or refuses the name exactly as it was asked: fails the
  // pending look-ups of that very spelling with ErrUserForbidden, and no other.
  virtual void Refused(const std::string& name_as_asked) = 0;
  // Whether a look-up of the name (compared without case) is pending.
  virtual bool Awaits(const std::string& username) = 0;
  // Counts a reply of the directory that answers no pending look-up (its look-ups gave up
  // before it came): the cloud is there, and a look-up that times out then does not close
  // the connection.
  virtual void Replied() = 0;
  // Asks the directory for the user and waits for the answer at most `timeout`. Fails with
  // ErrLoginRequestTimeout when not connected or not answered in time, ErrUserForbidden when
  // refused, ErrInternal when the request could not be queued, ErrServiceAborted when the
  // service stops meanwhile and ErrCallerGone when `caller_gone` (may be null) fires first.
  virtual base::Result<user::UserCtx> Request(const std::string& username, std::chrono::milliseconds timeout,
                                              const base::Signal* caller_gone) = 0;
};

class loginManager : public ILoginManager {
 public:
  // `outbound` carries the "user" request; `close_connection` drops the cloud connection
  // after a time-out so that the session supervisor connects again; `abort` (may be null)
  // ends every wait when the service stops.
  loginManager(websocket::Outbound& outbound, const utils::FlagWatcher& flags, std::function<void()> close_connection,
               const base::Signal* abort);

  void Done(const user::UserCtx& ctx, bool forbidden) override;
  void Refused(const std::string& name_as_asked) override;
  bool Awaits(const std::string& username) override;
  void Replied() override;
  base::Result<user::UserCtx> Request(const std::string& username, std::chrono::milliseconds timeout,
                                      const base::Signal* caller_gone) override;

 private:
  // One question to the directory, shared by every look-up of its spelling while it is
  // pending. Guarded by the broker's lock, except `Done`.
  struct loginRequest {
    std::string Username;
    user::UserCtx Ctx;
    bool Forbidden = false;
    bool Completed = false;
    // The question could not be queued: every look-up that shares it fails with this.
    std::optional<base::Error> Unsent;
    int Waiters = 0;
    // The replies the broker had seen when the question was queued.
    std::uint64_t RepliesBefore = 0;
    // A time-out of this question has decided about the cloud connection already.
    bool TimeOutHandled = false;
    base::Signal Done;
  };
  using Pending = std::list<std::shared_ptr<loginRequest>>;

  // Counts a reply of the directory and hands it to every pending request whose name it
  // `answers`, withdrawing them.
  void completeWhere(const std::function<bool(const std::string& asked)>& answers, const user::UserCtx& ctx,
                     bool forbidden);
  // Removes the request from the pending set if it is still there.
  void withdraw(const std::shared_ptr<loginRequest>& request);
  // Whether a look-up of `request` that timed out closes the cloud connection: only the first
  // time-out of a question, and only when the cloud has answered nothing since it was asked. A
  // cloud that answers other questions is there, however slowly it serves this one, and a
  // flood of look-ups must not drop its session again and again.
  bool closesAfterTimeOut(loginRequest& request);

  websocket::Outbound& outbound_;
  const utils::FlagWatcher& flags_;
  const std::function<void()> closeConnection_;
  const base::Signal* const abort_;

  std::mutex lock;
  Pending requests;
  // Every answer of the directory (Done, Refused, Replied) counts, whether or not a look-up
  // waited.
  std::uint64_t replies_ = 0;
};

}  // namespace z7::login_manager
