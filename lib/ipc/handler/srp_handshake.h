// The sign-in handshake: one "auth" request, four steps, each answered on the connection.
// Step 1 looks the user up (fresh from the directory through the login broker, or from the
// verifier store when the directory does not answer in time) and sends the salt; steps 2 to
// 4 run the server side of SRP-6a against the user's verifier. Success yields the 32-byte
// session key that then encrypts the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/identity/identity.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/peer_limit.h"
#include "lib/base/signal.h"
#include "lib/ipc/handler/handshake_records.h"
#include "lib/ipc/handler/second_factor.h"
#include "lib/ipc/handler/sign_in_throttle.h"
#include "lib/ipc/handler/user_info.h"
#include "lib/login_manager/login_manager.h"
#include "lib/srp/srp.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/platform/account_map.h"
#include "lib/user/user_interface.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/flag_watcher.h"

namespace z7::ipc::handler {

// Names that never sign in through the directory: answered as forbidden without asking.

// Seconds the directory has to answer a sign-in look-up, and the default.
inline constexpr std::string_view kLoginTimeoutKey = "login_timeout";
inline constexpr std::int64_t kDefaultLoginTimeoutSeconds = 5;

// Look-ups one peer without privileges (the socket open to every user) may have waiting for
// the directory at once: a screen locker needs one; look-ups of one name share one question.
inline constexpr size_t kLookUpsPerPeer = 4;

class SrpHandshake {
 public:
  // `accounts` tells which local account a proven directory user may open; `throttle` slows
  // down guessing. A peer without privileges has at most `look_ups_per_peer` look-ups waiting
  // for the directory at once.
  SrpHandshake(login_manager::ILoginManager& broker, UserInfoStore& local_users, const utils::FlagWatcher& flags,
               utils::ConfigManager& config, user::UserInterface& accounts, SignInThrottle& throttle,
               SecondFactor& second_factor, size_t look_ups_per_peer = kLookUpsPerPeer)
      : broker_(broker),
        local_users_(local_users),
        flags_(flags),
        config_(config),
        accounts_(accounts),
        throttle_(throttle),
        secondFactor_(second_factor),
        lookUpsPerPeer_(look_ups_per_peer) {}

  // The whole handshake of the "auth" request whose raw data is `data`, for a sign-in within
  // `scope`.
  base::Result<srp::SecretBytes> srpHandshake(std::string_view data, IChannel& channel, const SignInScope& scope = {});

 private:
  // What step 1 found: the user's record with its verifier and salt read as numbers.
  struct SignInUser {
    user::UserCtx record;
    srp::Number verifier;
    srp::Bytes salt;
    // The key of the one-time code the proof must come with, when one must.
    std::optional<crypto::OneTimeKey> code_key;
  };
  // Step 1: the user's record, answered with its salt and hash parameters.
  base::Result<SignInUser> syncData(std::string_view data, IChannel& channel, const SignInScope& scope);
  // The record from the directory or, when it did not answer in time, from the stores.
  // `accounts` are the PC's accounts as the sign-in began.
  base::Result<user::UserCtx> LookUp(const std::string& username, const SignInScope& scope,
                                     const std::optional<user::platform::AccountMap>& accounts, authResponse& response);
  // How long a look-up waits for the directory: login_timeout, held to kLongestDirectoryWait.
  std::chrono::milliseconds DirectoryWait();
  // The PC's accounts as they are now; none (logged) when they cannot be listed.
  std::optional<user::platform::AccountMap> ReadAccounts();
  // The local account a sign-in of the directory user opens, empty when none.
  std::string SignInAccount(const std::string& directory_name);

  login_manager::ILoginManager& broker_;
  UserInfoStore& local_users_;
  const utils::FlagWatcher& flags_;
  utils::ConfigManager& config_;
  user::UserInterface& accounts_;
  SignInThrottle& throttle_;
  SecondFactor& secondFactor_;
  PerPeerLimit lookUpsPerPeer_;
};

// Fills the failure of step 1 for a user whose status is not "Active".
void setUserStatusError(authResponse& response, std::string_view status);

}  // namespace z7::ipc::handler
