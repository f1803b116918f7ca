#include "lib/db/verifier_db.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/crypto/file_encryption.h"
#include "lib/db/db_critical.h"
#include "lib/db/random_db.h"
#include "lib/logger/logger.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_abort.h"
#include "test/support/access_list_text.h"
#include "test/support/locking_child.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::db {
namespace {

// Users built here differ only in id, name and the display name derived from it, so a row that
// replaces another can be told apart by id and name alone.
user::UserCtx User(std::string id, std::string name) {
  return {id, name, "Display " + name, "argon2", "m=1", "0a1b", "c2d3", "Active", 1000, 1000, "", "general", 7};
}

class VerifierDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    std::filesystem::create_directories(root_.DataPath("data"));
    root_.Write("etc/passwd", testing::kRootAndServiceAccountPasswd);
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    std::string key(32, 'r');
    ASSERT_OK(random_key_.Set(key));
  }
  std::string Path() const { return root_.DataPath("data/verifier.db"); }
  testing::TempRoot process_root_;
  // The stores' folder and the system whose accounts they name lie apart from the process's root.
  const testing::RootFolder root_{process_root_.Path("pc")};
  const utils::DataFolder folder_ = testing::DataFolderOf(root_);
  // Where the stores read their protection mode.
  utils::ConfigManager settings_{folder_};
  // The database section with its lock file in this root's data folder.
  utils::SystemLock db_section_{root_.DataPath(kDBCriticalLockFile)};
  crypto::Protector random_key_;
  // What a clean-up wipes and clears.
  verifierDb verifiers_{settings_, folder_};
  randomDb random_keys_{folder_};
  utils::FlagWatcher flags_;
  base::Signal abort_;  // the service's stop
};

TEST_F(VerifierDbTest, NewAgentFileIsEncryptedAndGrantsTheProxyAccount) {
  verifierDb store(settings_, folder_);
  ASSERT_OK(store.Init(random_key_));
  const std::array users = {User("u1", "alice")};
  ASSERT_OK(store.Insert(users));
  store.Close();

  const std::string raw = testing::ReadFile(Path());
  EXPECT_NE(raw.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(raw.find("alice"), std::string::npos);
  const std::string access = testing::AccessListText(Path());
  EXPECT_NE(access.find("user:990:rw-"), std::string::npos) << access;
  // Private apart from that entry: the owner, the sign-in account, nobody else.
  EXPECT_NE(access.find("user::rw-"), std::string::npos) << access;
  EXPECT_NE(access.find("group::---"), std::string::npos) << access;
  EXPECT_NE(access.find("other::---"), std::string::npos) << access;

  verifierDb again(settings_, folder_);
  ASSERT_OK(again.Init(random_key_));
  EXPECT_EQ(again.GetByUserID("u1").value(), users[0]);
  EXPECT_EQ(testing::AccessListText(Path()), access) << "opening an existing file changes no access";

  crypto::Protector wrong;
  std::string other(32, 'w');
  ASSERT_OK(wrong.Set(other));
  verifierDb refused(settings_, folder_);
  EXPECT_FALSE(refused.Init(wrong).has_value());
}

TEST_F(VerifierDbTest, ProtectionModeDecidesEncryptionAndCertificate) {
  root_.WriteData("file_protection", "none");
  verifierDb plain(settings_, folder_);
  ASSERT_OK(plain.Init(random_key_));
  plain.Close();
  EXPECT_EQ(testing::ReadFile(Path()).substr(0, 15), "SQLite format 3");
  EXPECT_NE(testing::AccessListText(Path()).find("user:990:rw-"), std::string::npos);
}

TEST_F(VerifierDbTest, SystemModeFailsAtTheCertificateStepAndLeavesNoStore) {
  root_.WriteData("file_protection", "system");
  // The account's certificate is there, yet Linux cannot add it to a file: the step fails
  // either way, and it must fail again on every later open instead of finding a plain file.
  root_.Write("etc/Velmoran/TrustedPeople/proxy.pem", "");
  for (int attempt = 0; attempt < 2; ++attempt) {
    verifierDb system(settings_, folder_);
    const auto refused = system.Init(random_key_);
    ASSERT_FALSE(refused.has_value()) << "attempt " << attempt;
    EXPECT_EQ(refused.error().message(), "unable to find cert for 'velmz7iaaccount' (cert not found)");
    EXPECT_TRUE(refused.error().Is(crypto::ErrCertNotFound()));
    EXPECT_FALSE(std::filesystem::exists(Path())) << "attempt " << attempt;
  }
  // Lists the whole folder, since a temporary file or journal left by the failed creation would
  // not show up in the check of the store's own path.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root_.DataPath("data"))) {
    left.push_back(entry.path().filename().string());
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(VerifierDbTest, LeftoverOfAnInterruptedCreationNeitherSeedsNorBecomesTheStore) {
  // A crash between creating the store and protecting it leaves only the temporary file
  // (and maybe its journal); the next creation starts afresh and moves its own file in.
  root_.WriteData("data/verifier.db.creating", std::string(4096, 'x'));
  root_.WriteData("data/verifier.db.creating-journal", std::string(512, 'j'));
  verifierDb store(settings_, folder_);
  ASSERT_OK(store.Init(random_key_));
  EXPECT_TRUE(store.ListUsers().value().empty());
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root_.DataPath("data"))) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"verifier.db"});
  EXPECT_NE(testing::AccessListText(Path()).find("user:990:rw-"), std::string::npos);
}

// The password file is overwritten with one that knows only root. The path in the message lies
// under the fixture's root, which shows that the account is looked up in the folder's system and
// not in that of the process.
TEST_F(VerifierDbTest, MissingProxyAccountFailsTheOpenNamingIt) {
  root_.Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  verifierDb no_account(settings_, folder_);
  const auto failed = no_account.Init(random_key_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "account velmz7iaaccount does not exist in " + root_.Path("etc/passwd"));
}

TEST_F(VerifierDbTest, RowsAreReplacedByIdOrNameAndFoundLiterally) {
  verifierDb store(settings_, folder_);
  ASSERT_OK(store.Init(random_key_));
  const std::array users = {User("u1", "alice"), User("it's", "bob")};
  ASSERT_OK(store.Insert(users));
  ASSERT_OK(store.Insert(users));
  EXPECT_EQ(store.ListUsers().value().size(), 2u);

  const std::array twin = {User("u9", "ALICE")};
  ASSERT_OK(store.Insert(twin));
  EXPECT_TRUE(store.GetByUserID("u1").error().Is(ErrUserNotFound()));
  EXPECT_EQ(store.GetByUserID("it's").value().Username, "bob");
  EXPECT_TRUE(store.GetByUserID("nobody").error().Is(ErrUserNotFound()));

  ASSERT_OK(store.Delete(twin));
  EXPECT_EQ(store.ListUsers().value().size(), 1u);
  ASSERT_OK(store.DeleteAll());
  EXPECT_TRUE(store.ListUsers().value().empty());
}

// The age since the directory's last confirmation: a clock set back does not make it younger;
// a user stored before confirmations were kept counts from the first look; a delete forgets it.
TEST_F(VerifierDbTest, TheAgeOfAConfirmationNeverGoesBack) {
  using std::chrono::days;
  verifierDb store(settings_, folder_);
  ASSERT_OK(store.Init(random_key_));
  const auto confirmed = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::array users = {User("u1", "alice"), User("u2", "bob")};
  ASSERT_OK(store.Insert(users, confirmed));
  EXPECT_EQ(store.SinceConfirmed("u1", confirmed + days(5)).value(), days(5));
  EXPECT_EQ(store.SinceConfirmed("u1", confirmed + days(1)).value(), days(5)) << "the clock set back counted";
  EXPECT_EQ(store.SinceConfirmed("u1", confirmed - days(30)).value(), days(5));

  const std::array<std::string, 1> forget = {"DELETE FROM user_confirmed WHERE userid = 'u2'"};
  ASSERT_OK(store.base().ExecSqls(forget));
  EXPECT_EQ(store.SinceConfirmed("u2", confirmed + days(6)).value(), std::chrono::seconds(0));
  EXPECT_EQ(store.SinceConfirmed("u2", confirmed + days(8)).value(), days(2));

  ASSERT_OK(store.Delete(std::span(users).first(1)));
  ASSERT_OK(store.Insert(std::span(users).first(1), confirmed + days(9)));
  EXPECT_EQ(store.SinceConfirmed("u1", confirmed + days(10)).value(), days(1));
}

TEST_F(VerifierDbTest, CleanUpDeletesTheFileAndEmptiesTheRandomKeyStore) {
  auto opened = verifiers_.Init(random_key_);
  ASSERT_OK(opened);
  ASSERT_OK(random_keys_.Init());
  const std::array rows = {RandomDbUserCtx{"u1", "alice", "", false, "argon2", "m=1", 0}};
  ASSERT_OK(random_keys_.InsertUser(rows));
  flags_.set(true, {utils::kVerifierStoreReady});

  ASSERT_OK(cleanUpDB(verifiers_, random_keys_, flags_, db_section_, abort_, true));
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_FALSE(flags_.Get(utils::kVerifierStoreReady));
  EXPECT_OK(random_keys_.GetUser("u1", "")) << "verifier only keeps the random-key store";

  flags_.set(true, {utils::kVerifierStoreReady});
  EXPECT_OK(cleanUpDB(verifiers_, random_keys_, flags_, db_section_, abort_, false))
      << "an already missing file does not stop the rest";
  EXPECT_TRUE(flags_.Get(utils::kVerifierStoreReady));
  EXPECT_TRUE(random_keys_.GetUser("u1", "").error().Is(ErrUserNotFound()));
  EXPECT_NE(testing::ReadFile(root_.DataPath("log/service.log")).find("level=warning msg=\"os.Remove failed, remove "),
            std::string::npos);
}

TEST_F(VerifierDbTest, AMissingFolderOfTheStoreIsMadePrivateAndLogged) {
  std::filesystem::remove_all(root_.DataPath("data"));
  verifierDb store(settings_, folder_);
  ASSERT_OK(store.Init(random_key_));
  store.Close();
  EXPECT_TRUE(std::filesystem::exists(Path()));
  struct stat info {};
  ASSERT_EQ(::stat(root_.DataPath("data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(
      testing::ReadFile(root_.DataPath("log/service.log"))
          .find("level=warning msg=\"made the missing folder '" + root_.DataPath("data") + "' of the verifier store\""),
      std::string::npos);
}

TEST_F(VerifierDbTest, CleanUpGivesWayToAnotherProcessHoldingTheDatabaseSection) {
  ASSERT_OK(verifiers_.Init(random_key_));
  testing::LockingChild other(root_.DataPath("Z7IdentityAgentDBSync"));
  auto cleaned = cleanUpDB(verifiers_, random_keys_, flags_, db_section_, abort_, false);
  ASSERT_FALSE(cleaned.has_value()) << "nothing was wiped";
  EXPECT_EQ(cleaned.error().message(), "file lock is locked");
  EXPECT_TRUE(std::filesystem::exists(Path()));
  EXPECT_NE(testing::ReadFile(root_.DataPath("log/service.log")).find("msg=\"lock DBCritical, file lock is locked\""),
            std::string::npos);
}

TEST_F(VerifierDbTest, CleanUpAfterTheServiceStopsWipesNothing) {
  ASSERT_OK(verifiers_.Init(random_key_));
  abort_.Fire();
  auto cleaned = cleanUpDB(verifiers_, random_keys_, flags_, db_section_, abort_, false);
  ASSERT_FALSE(cleaned.has_value()) << "nothing was wiped";
  EXPECT_TRUE(cleaned.error().Is(utils::ErrServiceAborted()));
  EXPECT_TRUE(std::filesystem::exists(Path()));
  EXPECT_NE(testing::ReadFile(root_.DataPath("log/service.log")).find("msg=\"lock DBCritical, service aborted\""),
            std::string::npos);
}

// Goes through three states: no lock file, a file that nobody holds, and a held one. Only the last
// counts as an update in progress, so the mere presence of the file must not be taken for one.
TEST_F(VerifierDbTest, UpdateDiagnosticSeesAHeldPackageManagerLock) {
  EXPECT_FALSE(checkSystemUpgrade(folder_.root()).value());
  root_.Write("var/lib/dpkg/lock-frontend", "");
  EXPECT_FALSE(checkSystemUpgrade(folder_.root()).value());

  {
    // Another process holds the lock as the package manager does while it installs.
    testing::LockingChild package_manager(root_.Path("var/lib/dpkg/lock-frontend"),
                                          testing::LockingChild::Kind::kProcess);
    EXPECT_TRUE(checkSystemUpgrade(folder_.root()).value());
  }
  EXPECT_NE(testing::ReadFile(root_.DataPath("log/service.log")).find("lock-frontend: InProgress"), std::string::npos);
}

}  // namespace
}  // namespace z7::db
