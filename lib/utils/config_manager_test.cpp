#include "lib/utils/config_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::utils {
namespace {

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.MakeDataFolder(); }
  void WriteKey(const std::string& key, std::string_view value) { root_.WriteData(key, value); }
  // Members are initialised in declaration order: root_ takes its path from process_root_, and
  // config_ takes its folder from root_, so this order must stay.
  testing::TempRoot process_root_;
  // The configuration's folder lies outside the process's root.
  testing::RootFolder root_{process_root_.Path("pc")};
  ConfigManager config_{testing::DataFolderOf(root_)};
};

TEST_F(ConfigManagerTest, IntegerValuesMustBePlainDecimalAsAWhole) {
  struct Case {
    std::string key;
    std::string_view content;
    std::int64_t expected;
  };
  // The default 77 differs from each number that parses, so getting 77 means the text was
  // rejected. The last entry has twenty digits, more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"plain", "3600", 3600},
      {"line_end", "3600\n", 77},
      {"negative", "-5", -5},
      {"spaces", " 5", 77},
      {"empty", "", 77},
      {"word", "soon", 77},
      {"huge", "99999999999999999999", 77},
  };
  for (const Case& c : cases) WriteKey(c.key, c.content);
  for (const Case& c : cases) EXPECT_EQ(config_.GetIntConfig(c.key, 77), c.expected) << c.key;
  EXPECT_EQ(config_.GetIntConfig("missing", 5), 5);
}

TEST_F(ConfigManagerTest, ValueIsTheWholeFileAndIsReadOnce) {
  WriteKey("tenant", "acme\n");
  EXPECT_EQ(config_.GetConfig("tenant").value(), "acme\n");
  // Changes the file without going through SetConfig, so the cache cannot notice.
  WriteKey("tenant", "other");
  EXPECT_EQ(config_.GetConfig("tenant").value(), "acme\n");  // cached after the first read

  const auto missing = config_.GetConfig("domain");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  // The key failed to read just before; now that its file exists, the same store must find it.
  WriteKey("domain", "example.com");
  EXPECT_EQ(config_.GetConfig("domain").value(), "example.com");  // a failure is not cached
}

TEST_F(ConfigManagerTest, SetWritesThePrivateFileAndCachesOnlyOnSuccess) {
  ASSERT_OK(config_.SetConfig("agent_version", "1.0.0-00343"));
  const std::string path = root_.DataPath("agent_version");
  EXPECT_EQ(testing::ReadFile(path), "1.0.0-00343");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if (testing::kPosixFileModes) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  EXPECT_FALSE(config_.SetConfig("no/such/folder", "x").has_value());
  EXPECT_FALSE(config_.GetConfig("no/such/folder").has_value());
}

}  // namespace
}  // namespace z7::utils
