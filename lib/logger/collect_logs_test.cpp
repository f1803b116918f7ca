/*
 * Writes sample logs into a temporary folder and checks which files and lines CollectLogs returns,
 * including trimming and the replacement of device log lines.
 */
#include "lib/logger/collect_logs.h"

#include <string>

#include <gtest/gtest.h>

#include "test/support/temp_root.h"

namespace z7::logger {
namespace {

TEST(CollectLogsTest, KeepsTheLastFiftyPiecesOfEachReadableFile) {
  testing::TempRoot root;
  std::string service_log;
  for (int i = 1; i <= 120; ++i) service_log += "line " + std::to_string(i) + "\r\n";
  root.Write("log/service.log", service_log);
  root.Write("log/stderr.txt", "  padded \r\nsent >>> [deviceLog] {\"secret\":1}\nlast");
  root.Write("log/unrelated.log", "ignored");

  const auto logs = CollectLogs(root.Path("log"));
  ASSERT_EQ(logs.size(), 2u);

  const auto& service = logs.at("service.log");
  ASSERT_EQ(service.size(), 50u);
  EXPECT_EQ(service.front(), "line 72");  // pieces 72..120 and the empty one after the last LF
  EXPECT_EQ(service[48], "line 120");
  EXPECT_EQ(service.back(), "");

  EXPECT_EQ(logs.at("stderr.txt"), (std::vector<std::string>{"padded", "[deviceLog] (content)", "last"}));
}

TEST(CollectLogsTest, MissingFolderGivesNothing) { EXPECT_TRUE(CollectLogs("/nonexistent/z7/log").empty()); }

}  // namespace
}  // namespace z7::logger
