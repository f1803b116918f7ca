// Test support: the agent's side of the sign-in socket in the test process. The real socket
// server and handshake run over a verifier store and a random-key store in a temporary
// system root; the login broker's cloud is a fake outbound that the test answers. Extra
// actions can be routed beside "auth".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/crypto/protector.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/srp_handshake.h"
#include "lib/ipc/handler/user_info.h"
#include "lib/user/platform/user_platform.h"
#include "lib/ipc/router.h"
#include "lib/ipc/server.h"
#include "lib/login_manager/login_manager.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/system_lock.h"
#include "test/support/fake_outbound.h"
#include "test/support/temp_root.h"
#include "test/support/user_stores.h"

namespace z7::testing {

class TestAgent {
 public:
  // Lays the stores down under the root (which VELMZ7IA_ROOT names). The agent starts
  // offline with its verifier store ready: sign-ins are answered from the store at once.
  explicit TestAgent(const z7::testing::TempRoot& root);
  ~TestAgent();

  // Routes an action beside "auth"; before Start.
  void AddRoute(std::string_view action, bool need_authenticated, std::shared_ptr<ipc::IHandler> handler);
  void Start();
  // Closes the server: the socket file goes and open connections end.
  void Stop();

  // Stores the user in both stores, as a user synchronisation would.
  void Store(const user::UserCtx& user);
  // The cloud connection is up: look-ups go to the fake cloud, which the test answers with
  // AnswerLookUp (or leaves to time out after login_timeout).
  void GoOnline();
  // Takes the broker's next "user" request, if one comes in time, and completes it. False
  // when no request came.
  bool AnswerLookUp(const user::UserCtx& record, bool forbidden = false);

  const std::string& socket_path() const { return socket_path_; }
  z7::testing::FakeOutbound& cloud() { return outbound_; }

 private:
  std::string socket_path_;
  z7::testing::UserStores stores_;
  utils::SystemLock db_critical_;
  utils::FlagWatcher flags_;
  utils::ConfigManager config_;
  z7::testing::FakeOutbound outbound_;
  base::Signal abort_;
  login_manager::loginManager broker_;
  ipc::handler::UserInfoStore local_users_;
  // The root's account files.
  user::platform::UserPlatform accounts_;
  ipc::handler::SignInThrottle throttle_;
  ipc::handler::SecondFactor second_factor_;
  ipc::handler::SrpHandshake handshake_;
  ipc::Router routes_;
  std::unique_ptr<ipc::Server> server_;
  std::thread loop_;
};

}  // namespace z7::testing
