#include "lib/service/verifier_start.h"

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "lib/service/process_objects.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

const crypto::Bytes kKey2(32, 0x2A);
const std::string kMaster(32, 'M');

class VerifierStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    std::filesystem::create_directories(root_.DataPath("data"));
    root_.Write("etc/passwd", z7::testing::kServiceAccountPasswdLine);
    root_.WriteData("k2", R"({"version":2,"b":")" + base::Base64Encode(kKey2) + "\"}");
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    ASSERT_OK(process_.key2.Init());
    const crypto::Bytes sealed_master = crypto::Encrypt(crypto::AsBytes(kMaster), kKey2).value();
    ASSERT_TRUE(process_.masterKey.Decrypt(base::Base64Encode(std::string(sealed_master.begin(), sealed_master.end())))
                    .has_value());
    ASSERT_OK(process_.randomKeys.Init());
  }
  void StoreDeviceRandomKey(std::string_view random_key) {
    const crypto::Bytes sealed =
        crypto::Encrypt(crypto::AsBytes(random_key), crypto::Bytes(kMaster.begin(), kMaster.end())).value();
    ASSERT_OK(process_.randomKeys.SetRandomKey(db::kDeviceRandomKey, sealed));
  }
  std::string Log() { return testing::ReadFile(root_.DataPath("log/service.log")); }
  testing::TempRoot root_;
  ProcessObjects objects_{testing::DataFolderOf(root_)};
  const ProcessParts process_ = objects_.parts();
  base::Signal abort_;  // the service's stop
};

TEST_F(VerifierStartTest, WithoutTheDeviceRandomKeyNothingOpens) {
  const auto started = initializeVerifierDb(process_, abort_);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(Log().find("msg=\"Unable to get encRKey (failed to find key, sql "), std::string::npos);
  // The key is fetched before the layout update and the open, so a missing key ends the start
  // before a store file is made.
  EXPECT_FALSE(std::filesystem::exists(root_.DataPath("data/verifier.db")));
}

TEST_F(VerifierStartTest, OpensTheStoreKeyedWithTheDeviceRandomKeyAndRecordsItsLayout) {
  StoreDeviceRandomKey(std::string(32, 'R'));
  ASSERT_OK(initializeVerifierDb(process_, abort_)) << Log();
  EXPECT_EQ(testing::ReadFile(root_.DataPath("verifierdb_version")), "2");
  const std::array users = {
      user::UserCtx{"u1", "alice", "Alice", "", "", "0a", "0b", "Active", 1, 1, "", "general", 3}};
  ASSERT_OK(process_.verifiers.Insert(users));
  EXPECT_NE(testing::ReadFile(root_.DataPath("data/verifier.db")).substr(0, 15), "SQLite format 3");
}

TEST_F(VerifierStartTest, AStoreUnderAnotherKeyIsRebuiltEmpty) {
  root_.WriteData("data/verifier.db", std::string(8192, 'x'));  // not ours
  StoreDeviceRandomKey(std::string(32, 'R'));
  ASSERT_OK(initializeVerifierDb(process_, abort_)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("initializeVerifierDb failed, remove db file directly and wait to rebuild"), std::string::npos);
  EXPECT_NE(log.find("recover verifier db success"), std::string::npos);
  EXPECT_TRUE(process_.verifiers.ListUsers().value().empty());
}

TEST_F(VerifierStartTest, SystemProtectionThatCannotBeAppliedLeavesNoStoreEvenAfterTheRebuild) {
  root_.WriteData("file_protection", "system");
  // Without this key the start would fail earlier and never reach the protection step.
  StoreDeviceRandomKey(std::string(32, 'R'));
  // The reopening after the clean-up meets the same missing certificate, so the first error is
  // returned. The second round shows that a failed start leaves no file behind for the next one
  // either.
  for (int session = 0; session < 2; ++session) {
    ASSERT_FALSE(initializeVerifierDb(process_, abort_).has_value()) << "session " << session;
    EXPECT_FALSE(std::filesystem::exists(root_.DataPath("data/verifier.db"))) << "session " << session;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("msg=\"Unable to init verifier db (unable to find cert for 'velmz7iaaccount' (cert not found))\""),
            std::string::npos);
  EXPECT_NE(log.find("initializeVerifierDb failed, remove db file directly and wait to rebuild"), std::string::npos);
  EXPECT_EQ(log.find("recover verifier db success"), std::string::npos);
  EXPECT_NE(log.find("msg=\"InitWithPath (base.Error{message:\\\"unable to find cert for"), std::string::npos) << log;
}

}  // namespace
}  // namespace z7::service
