#include "lib/service/workers.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/signal.h"
#include "lib/ipc/server.h"
#include "lib/service/process_objects.h"
#include "lib/user/platform/user_platform.h"
#include "lib/user/sync_critical.h"
#include "test/support/ipc_client.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;

// The pipe thread serves the socket of the root it runs on until the stop, and a client that
// connected and never wrote does not hold the stop up.
TEST(PipeThreadTest, ServesUntilTheStopEvenWithASilentClient) {
  testing::TempRoot process_root;
  const testing::RootFolder root(process_root.Path("pc"));  // not the process's
  root.MakeDataFolder();
  base::Signal abort;
  const utils::Environment environment{testing::SystemRootOf(root), base::Clock()};
  ProcessObjects objects(testing::DataFolderOf(root));
  ProcessState process{abort, environment, objects.parts()};
  user::platform::UserPlatform accounts(environment.root);
  utils::SystemLock account_section(root.DataPath(user::kSyncCriticalLockFile));
  Wiring wiring(process, accounts, account_section);
  const std::string path = root.Path(std::string(ipc::kPipeName));
  auto ended = std::async(std::launch::async, [&] { ipcThread(wiring); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!testing::Exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (!testing::Exists(path)) {
    abort.Fire();  // so that the pipe thread ends and the test with it
    FAIL() << "no socket at " << path;
  }

  testing::Client silent(path);
  testing::Client client(path);
  ASSERT_TRUE(silent.connected() && client.connected());
  client.Send(R"({"action":"get_random_key"})");
  EXPECT_EQ(client.Receive(), R"({"success":false,"data":{"code":4,"reason":"action requires"}})");

  abort.Fire();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(silent.Receive(), std::nullopt);
  EXPECT_FALSE(testing::Exists(path));
}

}  // namespace
}  // namespace z7::service
