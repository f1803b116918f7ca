/*
 * Checks the log lines that reportEFSInfo writes for different kinds of open error. Each test runs
 * on a temporary root whose passwd file names the test's own effective user, passes in an error
 * and reads the messages back from the log file under that root.
 */
#include "lib/service/efs_report.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/db/base_db.h"
#include "lib/db/statement.h"
#include "lib/logger/logger.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_certs.h"

namespace z7::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class EfsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    // The entry carries the effective uid because the report looks up its own account by
    // geteuid(); this is where the name "operator" in the expected lines comes from.
    root_.Write("etc/passwd",
                fmt::format("{}operator:x:{}:0::/root:/bin/bash\n", testing::kServiceAccountPasswdLine, ::geteuid()));
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  // The message fields of the lines logged.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string log = testing::ReadFile(root_.DataPath("log/service.log"));
    // The message starts 5 characters after the match, past `msg="`, and ends before `" func=`.
    // For `msg="abc" func=` at position 0 the closing quote is at 8, so 8 - 0 - 5 = 3 characters
    // are taken. Quotes within a message stay escaped, as the log wrote them.
    for (size_t at = log.find("msg=\""); at != std::string::npos; at = log.find("msg=\"", at + 1)) {
      lines.push_back(log.substr(at + 5, log.find("\" func=", at) - at - 5));
    }
    return lines;
  }
  std::string StorePath() const { return root_.DataPath("data/verifier.db"); }
  testing::TempRoot process_root_;
  // The accounts and certificates are read from the system given, not from the process's root.
  const testing::RootFolder root_{process_root_.Path("pc")};
  const utils::SystemRoot system_ = testing::SystemRootOf(root_);
};

TEST_F(EfsReportTest, AnErrorThatIsNotSqlitesIsOneDetailedLine) {
  // The code 13 (EACCES) appears on the inner error only, since an error that has a cause is
  // printed without its own code.
  reportEFSInfo(base::Errorf("open verifier ({})", base::Error::FromErrno(EACCES, "open x")), system_, StorePath());
  EXPECT_THAT(Lines(),
              ElementsAre("InitWithPath (base.Error{message:\\\"open verifier (open x: Permission denied)\\\", "
                          "cause:base.Error{message:\\\"open x: Permission denied\\\", code:13}})"));
}

TEST_F(EfsReportTest, ASqliteErrorShowsTheSystemErrorBehindIt) {
  db::baseDb store;
  // The parent folder does not exist, so the open fails with ENOENT rather than ENOKEY, and the
  // report stops after one line.
  const auto opened = store.Open(root_.Path("no/such/folder/verifier.db"));
  ASSERT_FALSE(opened.has_value());
  reportEFSInfo(opened.error(), system_, StorePath());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("InitWithPath (open '" + root_.Path("no/such/folder/verifier.db") + "': "));
  EXPECT_THAT(Lines()[0], HasSubstr(", SystemErrno=No such file or directory)"));
}

TEST_F(EfsReportTest, AMissingEncryptionKeyReportsTheFileAndTheServiceAccount) {
  const testing::MadeCert mine = testing::MakeCert({"operator"});
  root_.Write("etc/Velmoran/TrustedPeople/operator.pem", mine.pem);
  // The error is made by hand, so no encrypted file is needed. A file system that keeps no users
  // of a file is the one EnumCertInfo failure after which the report goes on to the account, hence
  // two lines.
  reportEFSInfo(db::SqliteError("open 'verifier.db': unable to open database file", ENOKEY), system_, StorePath());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("EnumCertInfo query the users of '" + StorePath() + "' ("));
  EXPECT_THAT(lines[0], HasSubstr(" Operation not supported"));
  EXPECT_EQ(lines[1], "Current user: operator (" + mine.sha1_hex + ")");

  std::filesystem::remove(root_.Path("etc/Velmoran/TrustedPeople/operator.pem"));
  reportEFSInfo(db::SqliteError("open 'verifier.db': unable to open database file", ENOKEY), system_, StorePath());
  // Lines() reads the whole log, the first report included, so only the last line tells about this
  // one.
  EXPECT_EQ(Lines().back(), "Current user: operator (no hash found)");
}

}  // namespace
}  // namespace z7::service
