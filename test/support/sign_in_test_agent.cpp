#include "test/support/sign_in_test_agent.h"

#include <span>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/db/db_critical.h"
#include "test/support/system_root_of.h"

namespace z7::testing {

TestAgent::TestAgent(const z7::testing::TempRoot& root)
    : socket_path_(root.Path(ipc::kPipeName)),
      stores_(root),
      db_critical_(utils::newSystemLock(z7::testing::DataFolderOf(root), db::kDBCriticalLockFile)),
      config_(z7::testing::DataFolderOf(root)),
      broker_(
          outbound_, flags_, [] {}, &abort_),
      local_users_(stores_.random_db, stores_.verifier_db, db_critical_, abort_, config_),
      accounts_(z7::testing::SystemRootOf(root)),
      throttle_(root.DataPath("signin_failures"), {}),
      second_factor_(config_, root.DataPath(std::string(ipc::handler::kCodeStepsFile)), {}),
      handshake_(broker_, local_users_, flags_, config_, accounts_, throttle_, second_factor_),
      routes_(ipc::NewRouter()) {
  // The verifier store grants its sign-in account access: the account must exist.
  root.Write("etc/passwd", z7::testing::kRootAndServiceAccountPasswd);
  auto opened = stores_.Open();
  EXPECT_OK(opened);
  flags_.set(true, {utils::kVerifierStoreReady});
}

// Joins the loop before the members it uses are destroyed; destroying a joinable std::thread would
// end the process.
TestAgent::~TestAgent() { Stop(); }

void TestAgent::AddRoute(std::string_view action, bool need_authenticated, std::shared_ptr<ipc::IHandler> handler) {
  routes_.AddRoute(std::string(action), ipc::Config{need_authenticated, std::move(handler)});
}

void TestAgent::Start() {
  auto server = ipc::NewServer(socket_path_, routes_,
                               [this](std::string_view data, ipc::ChannelPipe& channel, const ipc::SignInScope& scope) {
                                 return handshake_.srpHandshake(data, channel, scope);
                               });
  ASSERT_OK(server);
  server_ = std::move(*server);
  loop_ = std::thread([this] {
    while (server_->Handle()) {}
  });
}

void TestAgent::Stop() {
  if (server_) {
    EXPECT_OK(server_->Close());
  }
  if (loop_.joinable()) loop_.join();
}

void TestAgent::Store(const user::UserCtx& user) {
  const db::RandomDbUserCtx row{user.UserID, user.Username, user.DisplayName, false, user.HashType, user.HashMeta, 0};
  ASSERT_OK(stores_.random_db.InsertUser(std::span(&row, 1)));
  ASSERT_OK(stores_.verifier_db.Insert(std::span(&user, 1)));
}

void TestAgent::GoOnline() { flags_.set(true, {utils::kConnected}); }

bool TestAgent::AnswerLookUp(const user::UserCtx& record, bool forbidden) {
  auto sent = outbound_.Next();
  // A message on another channel also gives false, and no look-up is completed.
  if (!sent || sent->channel != "user") return false;
  broker_.Done(record, forbidden);
  return true;
}

}  // namespace z7::testing
