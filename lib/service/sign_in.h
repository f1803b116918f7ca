// The objects of the sign-in road, made once for the process: the login broker that the cloud
// session completes, the local look-up, and the handshake that the pipe server runs.
#pragma once

#include <functional>

#include "lib/activity/activity_log.h"
#include "lib/base/signal.h"
#include "lib/ipc/handler/sign_in_throttle.h"
#include "lib/ipc/handler/srp_handshake.h"
#include "lib/ipc/handler/user_info.h"
#include "lib/ipc/handshake.h"
#include "lib/login_manager/login_manager.h"
#include "lib/service/process_parts.h"
#include "lib/user/user_interface.h"
#include "lib/websocket/outbound.h"

namespace z7::service {

class SignIn {
 public:
  // The stores, flags and configuration are the process's. `close_cloud` drops the cloud
  // connection after a look-up timed out; `accounts` tells which local account a proven
  // directory user opens.
  // `activities` records users whose failed sign-ins are slowed down and those whose one-time
  // code was wrong or used already. Look-ups and sign-ins
  // give up once `abort` has fired.
  SignIn(const ProcessParts& process, websocket::Outbound& outbound, std::function<void()> close_cloud,
         user::UserInterface& accounts, activity::ActivityLog& activities, const base::Signal& abort);
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  login_manager::ILoginManager& broker() { return broker_; }
  // The handshake for the pipe server; it refers to this object.
  ipc::Handshake handshake();

 private:
  login_manager::loginManager broker_;
  ipc::handler::UserInfoStore localUsers_;
  ipc::handler::SignInThrottle throttle_;
  ipc::handler::SecondFactor secondFactor_;
  ipc::handler::SrpHandshake srpHandshake_;
};

}  // namespace z7::service
