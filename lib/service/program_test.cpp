#include "lib/service/program.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/signal.h"
#include "lib/identity/identity.h"
#include "lib/service/workers.h"
#include "test/support/agent_process.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void WaitForAbort() { base::ServiceAbortSignal().Wait(); }

// A cloud thread that keeps working long after the stop request.
// Never destroyed: the thread may still wait on it when the test process ends.
base::Signal& stubborn_release = *new base::Signal();
void Stubborn() {
  base::ServiceAbortSignal().Wait();
  stubborn_release.WaitFor(30s);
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
  std::string Log() const { return testing::ReadFile(root_.DataPath("log/service.log")); }
  testing::TempRoot root_;
};

TEST_F(ProgramTest, StopAbandonsWorkersAfterFiveSecondsAndStillFinishes) {
  // Like the process, the program outlives the thread it abandons.
  static Program& program = *new Program({ipcThread, Stubborn, WaitForAbort});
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
  EXPECT_NE(log.find("====== Stop service: " + std::string(identity::kAgentVersion) + " ======", timeout), std::string::npos);
  EXPECT_FALSE(program.JoinIfFinished());  // the cloud thread is still busy

  stubborn_release.Fire();
  JoinSoon(program);
}

TEST_F(ProgramTest, StopWithWorkersThatEndInTimeJoinsEverything) {
  Program program({ipcThread, WaitForAbort, WaitForAbort});
  ASSERT_TRUE(program.Start().has_value());
  ASSERT_TRUE(testing::WaitForText(root_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));
  ASSERT_TRUE(program.Stop().has_value());
  EXPECT_EQ(Log().find("stopping service timeout"), std::string::npos);
  JoinSoon(program);
}

}  // namespace
}  // namespace z7::service
