#include "lib/service/sign_in.h"

#include "lib/base/signal.h"
#include "lib/db/db_critical.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/flag_watcher.h"

namespace z7::service {

SignIn::SignIn(websocket::Outbound& outbound, std::function<void()> close_cloud, user::UserInterface& accounts)
    : broker_(outbound, utils::Flags(), std::move(close_cloud), &base::ServiceAbortSignal()),
      localUsers_(db::RandomDb(), db::VerifierDb(), db::DBCritical()),
      srpHandshake_(broker_, localUsers_, utils::Flags(), utils::Config(), accounts) {}

ipc::Handshake SignIn::handshake() {
  return [this](std::string_view data, ipc::ChannelPipe& channel) { return srpHandshake_.srpHandshake(data, channel); };
}

}  // namespace z7::service
