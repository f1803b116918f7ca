#include "lib/service/program.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/base/signal.h"
#include "lib/db/db_critical.h"
#include "lib/identity/identity.h"
#include "lib/service/process_objects.h"
#include "lib/service/wired_agent.h"
#include "test/support/agent_process.h"
#include "test/support/pc_fixture.h"
#include "test/support/system_root_of.h"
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
      : WiredAgent(process), cloud_release_(cloud_release) {}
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
    pc_.MakeDataFolder();
    pc_.WriteData("device_status", "reboot_needed");
    pc_.WriteData("config_version", "6");
    // A PC whose identity key2 derives from: its firmware tables and its root filesystem's UUID.
    testing::PcFixture pc;
    pc.root_fs_uuid = "2f1c7a52-8d0e-4b6a-9f3e-1c2d3e4f5a6b";
    testing::WritePc(pc_, pc);
    testing::WriteInventory(pc_);
    pc_.WriteData("device_signature", testing::StoredSignature());
  }
  std::string Log() const { return testing::ReadFile(pc_.DataPath("log/service.log")); }
  utils::Environment PcEnvironment() const { return {testing::SystemRootOf(pc_), base::Clock()}; }

  testing::TempRoot root_;  // the process's, which holds nothing
  // The PC's system files and the data folder lie under a root of their own, which the program
  // is given: a part that read the process's root instead would find neither there.
  testing::RootFolder pc_{root_.Path("pc")};
  base::Signal abort_;
  ProcessObjects objects_{testing::DataFolderOf(pc_)};
  ProcessState process_{abort_, PcEnvironment(), objects_.parts()};
};

TEST_F(ProgramTest, StopAbandonsWorkersAfterFiveSecondsAndStillFinishes) {
  // Like the process, the program and what it was given outlive the thread it abandons, until
  // that thread is joined.
  auto& cloud_release = *new base::Signal();
  auto& objects = *new ProcessObjects(testing::DataFolderOf(pc_));
  auto& process = *new ProcessState{*new base::Signal(), PcEnvironment(), objects.parts()};
  Program& program = *new Program(process, PipeOnly(&cloud_release));
  ASSERT_OK(program.Start());
  ASSERT_TRUE(testing::WaitForText(pc_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));
  ASSERT_TRUE(testing::WaitForText(pc_.DataPath("device_status"), "init", 10000ms));

  const auto start = Clock::now();
  ASSERT_OK(program.Stop());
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
  delete &objects;
  delete &cloud_release;
}

TEST_F(ProgramTest, StopWithWorkersThatEndInTimeJoinsEverything) {
  Program program(process_, PipeOnly());
  ASSERT_OK(program.Start());
  ASSERT_TRUE(testing::WaitForText(pc_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));
  ASSERT_OK(program.Stop());
  EXPECT_EQ(Log().find("stopping service timeout"), std::string::npos);
  JoinSoon(program);
}

// Each object keeps its files in the data folder it was given, not in the process's.
TEST_F(ProgramTest, TheProcessObjectsKeepTheirFilesInTheDataFolderTheyWereGiven) {
  const ProcessParts& parts = process_.parts;
  EXPECT_EQ(parts.dataFolder.dir(), pc_.DataFolder());
  EXPECT_EQ(parts.dbSection.filename(), pc_.DataPath(db::kDBCriticalLockFile));
  EXPECT_EQ(parts.verifiers.path(), pc_.DataPath("data/verifier.db"));
  ASSERT_OK(parts.randomKeys.Init());
  EXPECT_TRUE(testing::Exists(pc_.DataPath("random.db")));
  ASSERT_OK(parts.activityCache.Init());
  EXPECT_TRUE(testing::Exists(pc_.DataPath("activity.db")));
  ASSERT_OK(parts.deviceStatus.SetDeviceStatus("init"));
  EXPECT_EQ(testing::ReadFile(pc_.DataPath("device_status")), "init");
  ASSERT_OK(parts.config.SetConfig("file_protection", "agent"));
  EXPECT_EQ(testing::ReadFile(pc_.DataPath("file_protection")), "agent");
  const std::string salt(32, 's');
  pc_.WriteData("k2", R"({"version":2,"s":")" + base::Base64Encode(salt) + "\"}");
  ASSERT_OK(parts.key2.Init());
  EXPECT_EQ(std::string(parts.key2.info().Salt.begin(), parts.key2.info().Salt.end()), salt);
  EXPECT_FALSE(testing::Exists(root_.DataFolder())) << "written to the process's data folder";
}

// The start-up keeps its state in the objects it was given: it moves their device status on
// and opens their stores.
TEST_F(ProgramTest, TheStartUpUsesTheStatusStoresAndKeysItWasGiven) {
  pc_.WriteData("device_status", "newly_installed");
  Program program(process_, PipeOnly());
  ASSERT_OK(program.Start());
  ASSERT_TRUE(testing::WaitForText(pc_.DataPath("log/service.log"), "[ipcThread] start", 10000ms));

  EXPECT_EQ(process_.parts.deviceStatus.GetDeviceStatus(), "reboot_needed");
  EXPECT_TRUE(process_.parts.randomKeys.base().IsOpen());
  EXPECT_OK(process_.parts.activityCache.ListActivityCache(1).second);
  EXPECT_EQ(process_.parts.deviceSignature.Get().BiosUuid, "4c4c4544-0042-3510-8052-b4c04f4e3232");
  EXPECT_EQ(process_.parts.key2.info().Version, 2) << "the device key of this PC";
  EXPECT_TRUE(process_.parts.key2.info().Body.empty()) << "a random key2: this PC's identity was not found\n" << Log();
  EXPECT_OK(process_.parts.key2.GetKey2());

  ASSERT_OK(program.Stop());
  JoinSoon(program);
  EXPECT_EQ(process_.parts.deviceStatus.GetDeviceStatus(), "init") << "the stop leaves reboot_needed as init";
  EXPECT_FALSE(testing::Exists(root_.DataFolder())) << "written to the process's data folder";
}

}  // namespace
}  // namespace z7::service
