#include "lib/updater/updater.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/crypto/key2.h"
#include "lib/logger/logger.h"
#include "lib/updater/updaters.h"
#ifdef __linux__
#include "test/support/pc_fixture.h"
#endif
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::updater {
namespace {

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    // The log goes into the test's own folder, which is where Log() reads it.
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  std::string ReadData(const std::string& name) { return testing::ReadFile(root_.DataPath(name)); }
  std::string Log() { return ReadData("log/service.log"); }
  testing::TempRoot process_root_;
  // The migrations are given this root's data folder; the process's root is another.
  const testing::RootFolder root_{process_root_.Path("pc")};
  // Members are initialised in the order of declaration: folder_ is derived from root_, and
  // settings_ is built from folder_, so this order has to stay.
  const utils::DataFolder folder_ = testing::DataFolderOf(root_);
  // The configuration the migrations write to.
  utils::ConfigManager settings_{folder_};
};

// An updater whose steps are recorded, with a shortcut edge and a failing step to choose.
class RecordingUpdater : public IUpdater {
 public:
  std::string_view TypeName() const override { return "RecordingUpdater"; }
  base::Result<void> SetVersion(int version) override {
    recorded = version;
    return {};
  }
  // The edge from 1 to 3 makes two routes to 4, so a test can tell the shortest chain from the
  // longer one.
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}, {3, 4}, {1, 3}}; }
  base::Result<int> getFromVersion() override { return from; }
  int getToVersion() const override { return 4; }
  std::map<std::string, Step> Steps() override {
    std::map<std::string, Step> steps;
    for (std::string name : {"Updater_1_2", "Updater_2_3", "Updater_1_3", "Updater_3_4"}) {
      // Leaving the step out while its edge stays declared leads Update to a name that it cannot
      // find.
      if (name == missing) continue;
      // The name is captured by value because the loop variable is gone when the step runs; this
      // stays valid while the updater lives.
      steps[name] = [this, name]() -> base::Result<void> {
        // The run is recorded before the failure is decided, so a failing step also appears in
        // ran.
        ran.push_back(name);
        if (name == failing) return base::Unexpected(base::Error("disk full"));
        return {};
      };
    }
    return steps;
  }
  int from = 1;
  // Zero is not a version of any edge, so it shows that SetVersion was not called.
  int recorded = 0;
  std::string failing, missing;
  std::vector<std::string> ran;
};

TEST_F(UpdaterTest, RunsTheShortestChainAndRecordsTheTargetOnce) {
  RecordingUpdater updater;
  ASSERT_OK(Update(updater));
  EXPECT_EQ(updater.ran, (std::vector<std::string>{"Updater_1_3", "Updater_3_4"}));
  EXPECT_EQ(updater.recorded, 4);
  EXPECT_NE(Log().find("msg=\"Update RecordingUpdater success from 1 to 4\""), std::string::npos);
}

TEST_F(UpdaterTest, FailuresLeaveTheVersionAsItWas) {
  RecordingUpdater failing;
  failing.failing = "Updater_3_4";
  EXPECT_TRUE(Update(failing).error().Is(ErrEdgeFailed()));
  // Updater_1_3 has succeeded by then, yet no intermediate version is recorded.
  EXPECT_EQ(failing.recorded, 0);
  EXPECT_NE(Log().find("msg=\"Updater_3_4 failed, disk full\""), std::string::npos);

  RecordingUpdater missing;
  missing.missing = "Updater_3_4";
  EXPECT_TRUE(Update(missing).error().Is(ErrNoEdgeFunction()));

  // No edge names 0, 5 or 7, so the path is empty and no step is run.
  for (int from : {0, 5, 7}) {
    RecordingUpdater stray;
    stray.from = from;
    EXPECT_TRUE(Update(stray).error().Is(ErrNoPath())) << from;
    EXPECT_TRUE(stray.ran.empty());
  }
}

TEST_F(UpdaterTest, VersionFilesMustHoldAPlainNumber) {
  ConfigUpdater config(settings_, folder_);
  EXPECT_TRUE(Update(config).error().Is(std::errc::no_such_file_or_directory));
  root_.WriteData("config_version", "6\n");
  EXPECT_FALSE(Update(config).has_value());
  root_.WriteData("config_version", "6");
  EXPECT_OK(Update(config));
  EXPECT_NE(Log().find("msg=\"Already Up-to-date\""), std::string::npos);

  VerifierdbUpdater verifier(folder_);  // a missing file counts as current
  EXPECT_OK(Update(verifier));
  EXPECT_FALSE(std::filesystem::exists(root_.DataPath("verifierdb_version")));
  root_.WriteData("verifierdb_version", "1");
  EXPECT_OK(Update(verifier));
  EXPECT_EQ(ReadData("verifierdb_version"), "2");
}

#ifdef __linux__
// The steps from layout two read the hardware identity and ask whether the data folder is
// encrypted, which on Windows wait for the inventory and EFS layers.
TEST_F(UpdaterTest, LayoutTwoIsBroughtUpToSix) {
  testing::WritePc(root_);
  root_.Write("run/udev/data/b8:2", "E:ID_FS_UUID=2f1c7a52-8d0e-4b6a-9f3e-1c2d3e4f5a6b\n");
  std::filesystem::create_directories(root_.DataPath("data"));
  const std::string raw_key2(32, 'k');
  root_.WriteData("config_version", "2");
  root_.WriteData("key2", raw_key2);
  root_.WriteData("private.key", "MIIEowIBAAKCAQEA-plain");
  root_.WriteData("device_signature", R"({"version":0,"bios_uuid":"abc","disk_uuids":null,"mac_addrs":null})");

  ConfigUpdater config(settings_, folder_);
  ASSERT_OK(Update(config)) << Log();
  EXPECT_EQ(ReadData("config_version"), "6");
  EXPECT_FALSE(std::filesystem::exists(root_.DataPath("key2")));
  EXPECT_EQ(ReadData("k2"), R"({"version":1,"b":")" + base::Base64Encode(raw_key2) + "\"}");
  EXPECT_EQ(ReadData("file_protection"), "agent");
  EXPECT_EQ(ReadData("device_signature"), R"({"version":1,"bios_uuid":"abc","disk_uuids":null,"mac_addrs":null})");
  const std::string sealed = ReadData("private.key");
  EXPECT_EQ(sealed.size(), std::string("MIIEowIBAAKCAQEA-plain").size() + 28);
  EXPECT_EQ(sealed.find("MIIE"), std::string::npos);
  for (const char* step : {"Do Updater_2_3", "Do Updater_3_4", "Do Updater_4_5", "Do Updater_5_6"}) {
    EXPECT_NE(Log().find(step), std::string::npos) << step;
  }
  struct stat info {};
  ASSERT_EQ(::stat(root_.DataFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // The key opens afterwards, with the device key initialised as the start-up does.
  auto key2 = crypto::Key2Manager::InDataFolder(settings_, folder_);
  ASSERT_OK(key2.Init());
  EXPECT_EQ(key2.GetPrivateKey().value_or("<does not open>"), "MIIEowIBAAKCAQEA-plain");
}
#endif

TEST_F(UpdaterTest, LayoutTwoWithoutKey2FailsAndTheNextStartBeginsAgainAtTwo) {
  std::filesystem::create_directories(root_.DataPath("data"));
  root_.WriteData("config_version", "2");
  root_.WriteData("private.key", "MIIEowIBAAKCAQEA-plain");
  ConfigUpdater config(settings_, folder_);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_FALSE(Update(config).has_value());
    EXPECT_EQ(ReadData("config_version"), "2");
    EXPECT_EQ(ReadData("private.key"), "MIIEowIBAAKCAQEA-plain");
  }
}

TEST_F(UpdaterTest, LayoutFiveWithoutK2WritesAnEmptyVersionOneRecord) {
  root_.WriteData("config_version", "5");
  ConfigUpdater config(settings_, folder_);
  ASSERT_OK(Update(config)) << Log();
  EXPECT_EQ(ReadData("k2"), R"({"version":1})");
  EXPECT_EQ(ReadData("config_version"), "6");
}

}  // namespace
}  // namespace z7::updater
