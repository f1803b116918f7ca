#include "lib/service/program.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/signal.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/identity/identity.h"
#include "lib/service/wired_agent.h"
#include "lib/user/sync_critical.h"
#include "lib/utils/device_status.h"
#include "test/support/agent_process.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real pipe thread beside stand-ins for the cloud and sync threads: the sync thread ends
// at the stop, the cloud thread once `cloud_release` fires after it (at once when null).
class PipeOnlyAgent : public WiredAgent {
 public:
  PipeOnlyAgent(ProcessState& process, const base::Signal* cloud_release)
      : WiredAgent(process, user::Instance(), user::SyncCritical()), cloud_release_(cloud_release) {}
  void RunCloud() override {
    abort().Wait();
    if (cloud_release_ != nullptr) cloud_release_->WaitFor(30s);
  }
  void RunSync() override { abort().Wait(); }

 private:
  const base::Signal* cloud_release_;
};

AgentFactory PipeOnly(const base::Signal* cloud_release = nullptr) {
  return [cloud_release](ProcessState& process) { return std::make_unique<PipeOnlyAgent>(process, cloud_release); };
}

// run returns once its wait group is empty, which may take a moment after Stop.
void JoinSoon(Program& program) {
  const auto deadline = Clock::now() + 10s;
  while (!program.JoinIfFinished()) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    root_.WriteData("device_status", "reboot_needed");
    root_.WriteData("config_version", "6");
    testing::WritePc(root_);
    root_.WriteData("device_signature", testing::StoredSignature());
  }
  // The start-up opened the process's stores in this root; the next case opens them in its own.
  void TearDown() override {
    db::RandomDb().Close();
    db::ActivityDb().Close();
  }
  std::string Log() const { return testing::ReadFile(root_.DataPath("log/service.log")); }
  testing::TempRoot root_;
  base::Signal abort_;
  ProcessState process_{abort_, {}, ProcessParts::OfThisProcess()};
};

TEST_F(ProgramTest, StopAbandonsWorkersAfterFiveSecondsAndStillFinishes) {
  // Like the process, the program and what it was given outlive the thread it abandons, until
  // that thread is joined.
  auto& cloud_release = *new base::Signal();
  auto& process = *new ProcessState{*new base::Signal(), {}, ProcessParts::OfThisProcess()};
  Program& program = *new Program(process, PipeOnly(&cloud_release));
  ASSERT_TRUE(program.Start().has_value());
  ASSERT_TRUE(testing::WaitForText(root_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));
  ASSERT_TRUE(testing::WaitForText(root_.DataPath("device_status"), "init", 10000ms));

  const auto start = Clock::now();
  ASSERT_TRUE(program.Stop().has_value());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kStopTimeout);
  EXPECT_LT(took, kStopTimeout + 2s);

  const std::string log = Log();
  const size_t timeout = log.find("level=warning msg=\"stopping service timeout\" func=Stop");
  ASSERT_NE(timeout, std::string::npos) << log;
  EXPECT_NE(log.find("====== Stop service: " + std::string(identity::kAgentVersion) + " ======", timeout),
            std::string::npos);
  EXPECT_FALSE(program.JoinIfFinished());  // the cloud thread is still busy

  cloud_release.Fire();
  JoinSoon(program);
  if (HasFatalFailure()) return;
  delete &program;
  delete &process.abort;
  delete &process;
  delete &cloud_release;
}

TEST_F(ProgramTest, StopWithWorkersThatEndInTimeJoinsEverything) {
  Program program(process_, PipeOnly());
  ASSERT_TRUE(program.Start().has_value());
  ASSERT_TRUE(testing::WaitForText(root_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));
  ASSERT_TRUE(program.Stop().has_value());
  EXPECT_EQ(Log().find("stopping service timeout"), std::string::npos);
  JoinSoon(program);
}

// The start-up keeps its state in the objects it was given: a program over a device status and
// stores of its own moves that status on and opens those stores, and leaves the process's alone.
TEST_F(ProgramTest, TheStartUpUsesTheStatusAndStoresItWasGiven) {
  root_.WriteData("device_status", "newly_installed");
  utils::DeviceStatusHolder status;
  db::randomDb random_keys;
  db::activityDb activity_cache;
  const ProcessParts shared = ProcessParts::OfThisProcess();
  ProcessState process{abort_,
                       {},
                       ProcessParts{.flags = shared.flags,
                                    .config = shared.config,
                                    .deviceStatus = status,
                                    .randomKeys = random_keys,
                                    .verifiers = shared.verifiers,
                                    .activityCache = activity_cache,
                                    .dbSection = shared.dbSection,
                                    .masterKey = shared.masterKey}};
  const std::string process_status = utils::GetDeviceStatus();
  Program program(process, PipeOnly());
  ASSERT_TRUE(program.Start().has_value());
  ASSERT_TRUE(testing::WaitForText(root_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));

  EXPECT_EQ(status.GetDeviceStatus(), "reboot_needed");
  EXPECT_TRUE(random_keys.base().IsOpen());
  EXPECT_TRUE(activity_cache.ListActivityCache(1).second.has_value());
  EXPECT_EQ(utils::GetDeviceStatus(), process_status);
  EXPECT_FALSE(db::RandomDb().base().IsOpen());
  EXPECT_FALSE(db::ActivityDb().ListActivityCache(1).second.has_value()) << "never opened";

  ASSERT_TRUE(program.Stop().has_value());
  JoinSoon(program);
  EXPECT_EQ(status.GetDeviceStatus(), "init") << "the stop leaves reboot_needed as init";
}

}  // namespace
}  // namespace z7::service
