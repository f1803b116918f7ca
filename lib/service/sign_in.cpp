#include "lib/service/sign_in.h"

#include "lib/base/signal.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/system_lock.h"

#include <algorithm>
#include <string>

namespace z7::service {

namespace {

// The file of the failed sign-ins in a row, in the data folder.
constexpr std::string_view kSignInFailuresFile = "signin_failures";

ipc::handler::ThrottleSettings ThrottleSettingsFromConfig(utils::ConfigManager& config) {
  ipc::handler::ThrottleSettings settings;
  // Clamped in 64 bits before the narrowing to int: 250 becomes 100 and -5 becomes 0.
  settings.free_failures = static_cast<int>(std::clamp<std::int64_t>(
      config.GetIntConfig(std::string(ipc::handler::kThrottleFreeFailuresKey), settings.free_failures), 0, 100));
  // At least one second and at most an hour: 0 becomes 1, 7200 becomes 3600.
  settings.max_delay = std::chrono::seconds(std::clamp<std::int64_t>(
      config.GetIntConfig(std::string(ipc::handler::kThrottleMaxDelayKey), settings.max_delay.count()), 1, 3600));
  return settings;
}

}  // namespace

SignIn::SignIn(const ProcessParts& process, websocket::Outbound& outbound, std::function<void()> close_cloud,
               user::UserInterface& accounts, activity::ActivityLog& activities, const base::Signal& abort)
    : broker_(outbound, process.flags, std::move(close_cloud), &abort),
      localUsers_(process.randomKeys, process.verifiers, process.dbSection, abort, process.config),
      throttle_(process.dataFolder.Path(kSignInFailuresFile), ThrottleSettingsFromConfig(process.config),
                [&activities](const std::string& username) { activities.AddUserLoginFailed(username); }),
      secondFactor_(process.config, process.dataFolder.Path(ipc::handler::kCodeStepsFile),
                    [&activities](const std::string& username, bool reused) {
                      if (reused) {
                        activities.AddUserCodeReused(username);
                      } else {
                        activities.AddUserCodeRefused(username);
                      }
                    }),
      srpHandshake_(broker_, localUsers_, process.flags, process.config, accounts, throttle_, secondFactor_) {}

ipc::Handshake SignIn::handshake() {
  // Captures `this`, so the returned handshake must not be called after this SignIn is gone.
  return [this](std::string_view data, ipc::ChannelPipe& channel, const ipc::SignInScope& scope) {
    return srpHandshake_.srpHandshake(data, channel, scope);
  };
}

}  // namespace z7::service
