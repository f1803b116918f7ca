/*
 * Turns a blocking look-up into a question sent over the cloud connection and a wait for another
 * thread to deliver the reply. Request enters the question in a pending list before sending it;
 * Done or Refused fills in the result, removes the entry and wakes its waiters. The lock guards
 * the list, the results and the reply counter, but is never held while sending, waiting or closing
 * the connection.
 */
#include "lib/login_manager/login_manager.h"

#include <algorithm>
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

// Needs the lock held. It compares pointers, so a newer question for the same name stays, and
// removing one that has already gone does nothing.
void loginManager::withdraw(const std::shared_ptr<loginRequest>& request) { requests.remove(request); }

// Needs the lock held. If the count was 7 when the question was asked and is still 7, the first
// time-out returns true; at 8 it returns false, and so does every later time-out of this question.
bool loginManager::closesAfterTimeOut(loginRequest& request) {
  if (request.TimeOutHandled) return false;
  request.TimeOutHandled = true;
  return replies_ == request.RepliesBefore;
}

base::Result<user::UserCtx> loginManager::Request(const std::string& username, std::chrono::milliseconds timeout,
                                                  const base::Signal* caller_gone) {
  // Nobody could answer: the caller falls back to the verifier store at once.
  if (!flags_.Get(utils::kConnected)) return base::Unexpected(ErrLoginRequestTimeout());

  std::shared_ptr<loginRequest> request;
  bool asks = false;
  {
    std::lock_guard guard(lock);
    // Sharing needs the exact spelling, while Done ignores case: "Anna" and "anna" ask twice, but
    // one record completes both.
    const auto shared = std::find_if(requests.begin(), requests.end(),
                                     [&](const auto& pending) { return pending->Username == username; });
    if (shared != requests.end()) {
      request = *shared;
    } else {
      request = std::make_shared<loginRequest>();
      request->Username = username;
      request->RepliesBefore = replies_;
      requests.push_back(request);
      asks = true;
      Log().Debug("loginManager newRequest {}", username);
    }
    ++request->Waiters;
  }

  if (asks) {
    const protocol::GetUsers body{.Users = {{.ID = username, .Version = 0}}, .IDType = "Username"};
    if (auto queued = outbound_.Send("user", body); !queued) {
      // Either way no answer will come: the caller falls back to the verifier store at once.
      const bool timed_out =
          queued.error().Is(websocket::ErrWebsocketTimeout()) || queued.error().Is(websocket::ErrConversationEnded());
      if (!timed_out) Log().Error("failed to buffer response {}", queued.error());
      std::lock_guard guard(lock);
      // Withdrawn first, so that a later look-up asks anew instead of joining a failed question.
      withdraw(request);
      request->Unsent = timed_out ? ErrLoginRequestTimeout() : ErrInternal();
      request->Completed = true;
      request->Done.Fire();
    }
  }

  // The returned index follows the order of this list, and the tests for 1 and 2 below depend on
  // it.
  const int woken = base::WaitAny({&request->Done, abort_, caller_gone}, base::Deadline::In(timeout));
  bool close = false;
  {
    // A Done that raced the time-out still counts: its result is read under the lock.
    std::lock_guard guard(lock);
    // A waiter that gives up leaves the question to the others; only the last one removes it.
    if (--request->Waiters == 0) withdraw(request);
    if (request->Completed) {
      if (request->Unsent) return base::Unexpected(*request->Unsent);
      Log().Debug("loginManager wait {} done", username);
      if (request->Forbidden) return base::Unexpected(ErrUserForbidden());
      return request->Ctx;
    }
    if (woken == 1) return base::Unexpected(utils::ErrServiceAborted());
    if (woken == 2) return base::Unexpected(ErrCallerGone());
    Log().Debug("loginManager wait {} timeout", username);
    close = closesAfterTimeOut(*request);
  }
  if (close && closeConnection_) {
    Log().Warn("the cloud answered nothing while the look-up of {} waited {} ms; its connection is closed", username,
               timeout.count());
    // Called without the lock, so replies can still be counted and a callback that reaches this
    // broker does not deadlock.
    closeConnection_();
  }
  return base::Unexpected(ErrLoginRequestTimeout());
}

void loginManager::completeWhere(const std::function<bool(const std::string& asked)>& answers, const user::UserCtx& ctx,
                                 bool forbidden) {
  std::lock_guard guard(lock);
  // Counted even when no name matches, because any reply proves that the cloud is there.
  ++replies_;
  std::erase_if(requests, [&](const std::shared_ptr<loginRequest>& pending) {
    if (!answers(pending->Username)) return false;
    pending->Ctx = ctx;
    pending->Forbidden = forbidden;
    pending->Completed = true;
    // Fired under the lock after the result is stored; woken waiters hold their own reference, so
    // the request outlives its removal from the list.
    pending->Done.Fire();
    return true;
  });
}

void loginManager::Done(const user::UserCtx& ctx, bool forbidden) {
  completeWhere([&](const std::string& asked) { return user::platform::SameUsernameFolded(asked, ctx.Username); }, ctx,
                forbidden);
}

bool loginManager::Awaits(const std::string& username) {
  std::lock_guard guard(lock);
  return std::any_of(requests.begin(), requests.end(), [&](const std::shared_ptr<loginRequest>& pending) {
    return user::platform::SameUsernameFolded(pending->Username, username);
  });
}

void loginManager::Replied() {
  std::lock_guard guard(lock);
  ++replies_;
}

void loginManager::Refused(const std::string& name_as_asked) {
  user::UserCtx only_name;
  only_name.Username = name_as_asked;
  // Refusing "Anna" leaves a pending "anna" waiting, since the directory was asked about each
  // spelling separately.
  completeWhere([&](const std::string& asked) { return asked == name_as_asked; }, only_name, /*forbidden=*/true);
}

}  // namespace z7::login_manager
