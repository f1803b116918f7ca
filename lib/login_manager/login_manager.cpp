/*
 * Matches sign-ins that wait for a user record with the answers that arrive on another path.
 * Request puts an entry on the pending list, sends the query and waits for its signal, the abort
 * signal or the time-out. Done fills in every entry with the answered name, fires its signal and
 * takes it off the list. The one lock guards the list and the results in its entries.
 */
#include "lib/login_manager/login_manager.h"

#include <utility>

#include "lib/base/deadline.h"
#include "lib/base/signal.h"
#include "lib/login_manager/errors.h"
#include "lib/login_manager/log.h"
#include "lib/protocol/messages.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/service_abort.h"
#include "lib/websocket/outbound.h"

namespace z7::login_manager {

loginManager::loginManager(websocket::Outbound& outbound, const utils::FlagWatcher& flags,
                           std::function<void()> close_connection, const base::Signal* abort)
    : outbound_(outbound), flags_(flags), closeConnection_(std::move(close_connection)), abort_(abort) {}

// The caller must hold the lock. Nothing happens if Done has already removed the entry.
void loginManager::withdraw(const std::shared_ptr<loginRequest>& request) { requests.remove(request); }

base::Result<user::UserCtx> loginManager::Request(const std::string& username, std::chrono::milliseconds timeout) {
  // Nobody could answer: the caller falls back to the verifier store at once.
  if (!flags_.Get(utils::kConnected)) return base::Unexpected(ErrLoginRequestTimeout());

  auto request = std::make_shared<loginRequest>();
  request->Username = username;
  {
    // Listed before the query is sent, so that even an immediate answer finds the entry.
    std::lock_guard guard(lock);
    Log().Debug("loginManager newRequest {}", username);
    requests.push_back(request);
  }

  const protocol::GetUsers body{.Users = {{.ID = username, .Version = 0}}, .IDType = "Username"};
  if (auto queued = outbound_.Send("user", body); !queued) {
    {
      std::lock_guard guard(lock);
      withdraw(request);
    }
    // Either way no answer will come: the caller falls back to the verifier store at once.
    if (queued.error().Is(websocket::ErrWebsocketTimeout()) || queued.error().Is(websocket::ErrConversationEnded())) {
      return base::Unexpected(ErrLoginRequestTimeout());
    }
    Log().Error("failed to buffer response {}", queued.error());
    return base::Unexpected(ErrInternal());
  }

  // The result is the index of the signal that fired: 1 is the abort signal.
  const int woken = base::WaitAny({&request->Done, abort_}, base::Deadline::In(timeout));
  {
    // A Done that raced the time-out still counts: its result is read under the lock.
    std::lock_guard guard(lock);
    withdraw(request);
  }
  // Tested before the abort and the time-out, so an answer that arrived at the last moment wins
  // over both. No lock is needed any more: the entry is off the list, and Done can't reach it.
  if (request->Completed) {
    Log().Debug("loginManager wait {} done", username);
    if (request->Forbidden) return base::Unexpected(ErrUserForbidden());
    return std::move(request->Ctx);
  }
  if (woken == 1) return base::Unexpected(utils::ErrServiceAborted());
  Log().Debug("loginManager wait {} timeout", username);
  // Called after the lock has been released, so the callback doesn't hold up other sign-ins or
  // Done.
  if (closeConnection_) closeConnection_();
  return base::Unexpected(ErrLoginRequestTimeout());
}

void loginManager::Done(const user::UserCtx& ctx, bool forbidden) {
  std::lock_guard guard(lock);
  for (auto it = requests.begin(); it != requests.end();) {
    loginRequest& request = **it;
    // The scan goes on after a match, so two sign-ins as "Anna" and "anna" are both completed by
    // one answer.
    if (!user::platform::SameUsernameFolded(request.Username, ctx.Username)) {
      ++it;
      continue;
    }
    request.Ctx = ctx;
    request.Forbidden = forbidden;
    request.Completed = true;
    request.Done.Fire();
    // Drops only the list's share of the entry; the waiting Request still holds its own and reads
    // the result from it.
    it = requests.erase(it);
  }
}

}  // namespace z7::login_manager
