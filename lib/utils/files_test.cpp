#include "lib/utils/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/utils/app_data.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::utils {
namespace {

using testing::ReadFile;

struct Record {
  std::string name;
  int count = 0;
};
// Here at() throws for a missing key and get_to() for a wrong type; ReadToStruct catches both and
// returns an error. Keys not asked for, such as "extra" below, are ignored.
void from_json(const nlohmann::json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

TEST(SystemRootTest, DefaultsToSlashAndDropsTrailingSlashes) {
  // The variable is shared by the whole process, so it is cleared before the first check and again
  // once the set values have been tested.
  testing::UnsetEnv(kSystemRootVariable);
  EXPECT_EQ(SystemRoot::FromProcess().value().dir(), "/");
  EXPECT_EQ(SystemRoot::FromProcess().value().Path("etc/machine-id"), "/etc/machine-id");
  // A variable set to the empty string counts the same as one that is not set.
  testing::SetEnv(kSystemRootVariable, "");
  EXPECT_EQ(SystemRoot::FromProcess().value().dir(), "/");
  testing::SetEnv(kSystemRootVariable, "/tmp/root//");
  EXPECT_EQ(SystemRoot::FromProcess().value().Path("/etc/x"), "/tmp/root/etc/x");
  testing::UnsetEnv(kSystemRootVariable);
  EXPECT_EQ(SystemRoot::At("/tmp/other/").value().Path("etc/x"), "/tmp/other/etc/x");
}

TEST(DataFolderTest, NamesInsideTheDataFolderUnderTheRootItIsMadeFrom) {
  testing::TempRoot root;  // the process's
  // This second root differs from the process's own, so a result under it proves that the folder
  // follows the root it was given.
  const testing::RootFolder other(root.Path("other"));
  const DataFolder folder = DataFolder::Of(SystemRoot::At(other.path()).value()).value();
  const std::string expected = other.path() + "/" + std::string(kAppDataInRoot) + "/Velmoran/Z7IdentityAgent";
  EXPECT_EQ(folder.dir(), expected);
  EXPECT_EQ(folder.Path(""), expected);
  EXPECT_EQ(folder.Path("data/verifier.db"), expected + "/data/verifier.db");
  EXPECT_EQ(folder.Path("//log"), expected + "/log");
  EXPECT_FALSE(testing::Exists(other.DataFolder()));  // nothing is created
  EXPECT_EQ(folder.root().dir(), other.path());
}

TEST(WriteFileTest, WritesWholeFilesWithTheGivenMode) {
  testing::TempRoot root;
  const std::string path = root.Path("value");
  ASSERT_OK(WriteFile(path, "a longer first value", kWriteWholeFile, 0600));
  ASSERT_OK(WriteFile(path, "short", kWriteWholeFile, 0644));
  EXPECT_EQ(ReadFile(path), "short");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if (testing::kPosixFileModes) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }  // the mode applies when the file is created
}

TEST(WriteFileTest, OpenFailureNamesThePathAndKeepsTheCause) {
  testing::TempRoot root;
  const std::string path = root.Path("missing/value");
  const auto written = WriteFile(path, "x", kWriteWholeFile, 0600);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "Failed to open file '" + path + "' (open " + path + ": No such file or directory)");
  // The wrapped error still answers for the original errno, so callers can test the cause without
  // parsing the message.
  EXPECT_TRUE(written.error().Is(std::errc::no_such_file_or_directory));
}

TEST(ReadFileToStructTest, DecodesJsonAndReportsEachKindOfFailure) {
  testing::TempRoot root;
  root.Write("good.json", R"({"name":"pc","count":3,"extra":true})");
  root.Write("bad.json", R"({"name":"pc","count":"three"})");
  root.Write("broken.json", "{");

  Record record;
  ASSERT_OK(ReadFileToStruct(root.Path("good.json"), record));
  EXPECT_EQ(record.name, "pc");
  EXPECT_EQ(record.count, 3);
  EXPECT_FALSE(ReadFileToStruct(root.Path("bad.json"), record).has_value());
  EXPECT_FALSE(ReadFileToStruct(root.Path("broken.json"), record).has_value());
  const auto missing = ReadFileToStruct(root.Path("none.json"), record);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace z7::utils
